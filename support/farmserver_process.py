"""The build server as a child process: started on a free 127.0.0.1 port, stopped by its owner."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

START_TIMEOUT = 60.0
SERVER_CODE = "from tarnel_build.farmserver import main; main()"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def http(method, url, body=None, timeout=600):
    """(status, parsed JSON body or text) of one request; error statuses are returned, not raised."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            status, raw = response.status, response.read()
    except urllib.error.HTTPError as error:
        status, raw = error.code, error.read()
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, raw.decode(errors="replace")


def server_env(**overrides):
    """The environment of a build server: this interpreter's tools on PATH, and `twine upload`
    pointed at a closed 127.0.0.1 port unless `overrides` name an index, so that no build ever
    reaches a public index. A value of None removes the variable."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    # The server runs in another directory: a relative PYTHONPATH (a developer build) must
    # still name the same package.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(entry) for entry in env["PYTHONPATH"].split(os.pathsep) if entry)
    env.update({"TWINE_REPOSITORY_URL": f"http://127.0.0.1:{free_port()}/",
                "TWINE_USERNAME": "tarnel", "TWINE_PASSWORD": "unused",
                "TWINE_NON_INTERACTIVE": "1"})
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class ServerProcess:
    """The build server (`main -p PORT`) run in `cwd`; its output goes to a file beside `cwd`.

    `command` replaces the interpreter call, such as ["tarnel-build-api"]; `args` (more options)
    and "-p PORT" follow it.
    """

    def __init__(self, cwd, env=None, port=None, command=None, args=()):
        self.cwd = Path(cwd)
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.env = server_env() if env is None else env
        self.command = command or [sys.executable, "-c", SERVER_CODE]
        self.args = list(args)
        self.log_path = self.cwd.parent / f"server-{self.cwd.name}-{self.port}.log"
        self.proc = None

    @property
    def work_dir(self):
        return self.cwd / "fastapi_build_work"

    def start(self, wait=True):
        self.cwd.mkdir(parents=True, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([*self.command, *self.args, "-p", str(self.port)], cwd=self.cwd,
                                         env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def output(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"build server exited with {self.proc.returncode}:\n{self.output()}")
            try:
                status, body = http("GET", self.url + "/", timeout=2)
                if status == 200:
                    return body
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"build server did not answer within {START_TIMEOUT}s:\n{self.output()}")

    def post(self, path, body, timeout=600):
        return http("POST", self.url + path, body, timeout=timeout)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
