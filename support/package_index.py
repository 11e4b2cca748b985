"""A real package index (pypiserver) on 127.0.0.1 that `twine upload` and `pip install` can reach.

Used by the pytest fixtures `package_index` and `twine_to_index` (tests/conftest.py) and usable
from any script, such as the demo:

    with PackageIndex("/tmp/index-packages") as index:
        os.environ.update(index.twine_env())    # `twine upload <wheel>` now uploads here
        ...
        index.served_files("mypkg")            # file names that /simple/mypkg/ links to
        index.install_into_fresh_venv("/tmp/venv", "mypkg==1.0")   # installs from this index only

Uploads need no login (`-a . -P .`), the index never falls back to pypi.org, and the server's
output goes to <package folder>.log. The process belongs to the object: `stop()` (or leaving the
`with` block) ends it.
"""
import html.parser
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class _Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.texts = []
        self._in_link = False

    def handle_starttag(self, tag, attrs):
        self._in_link = tag == "a"

    def handle_endtag(self, tag):
        self._in_link = False

    def handle_data(self, data):
        if self._in_link:
            self.texts.append(data.strip())


class PackageIndex:
    """pypiserver serving (and storing uploads in) `package_dir` on a free 127.0.0.1 port.

    `args` are more options of `pypiserver run`, such as ["--hash-algo", "off"]."""

    def __init__(self, package_dir, python=sys.executable, args=()):
        self.package_dir = Path(package_dir)
        self.python = python
        self.args = list(args)
        self.log_path = self.package_dir.with_name(self.package_dir.name + ".log")
        self.port = None
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def simple_url(self):
        return self.url + "/simple/"

    def start(self):
        self.package_dir.mkdir(parents=True, exist_ok=True)
        # The free port is only free until someone else takes it: try a few.
        for _ in range(3):
            self.port = free_port()
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(
                    [self.python, "-m", "pypiserver", "run", "-p", str(self.port), "-i", "127.0.0.1",
                     "-a", ".", "-P", ".", "--disable-fallback", "--server", "wsgiref",
                     *self.args, str(self.package_dir)],
                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            if self._wait_ready():
                return self
            self.stop()
        raise RuntimeError(f"pypiserver did not start; its output:\n{self.log_path.read_text()}")

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.url + "/health", timeout=2) as response:
                    if response.status == 200:
                        return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def twine_env(self):
        """The environment that sends `twine upload` (no repository on its command line) here."""
        return {
            "TWINE_REPOSITORY_URL": self.url + "/",
            "TWINE_USERNAME": "tarnel",
            "TWINE_PASSWORD": "unused",
            "TWINE_NON_INTERACTIVE": "1",
        }

    def served_files(self, project):
        """File names linked from the index's /simple/<project>/ page ([] for an unknown project)."""
        try:
            with urllib.request.urlopen(f"{self.simple_url}{project}/", timeout=10) as response:
                page = response.read().decode()
        except urllib.error.HTTPError as error:
            if error.code == 404:
                return []
            raise
        links = _Links()
        links.feed(page)
        return links.texts

    def stored_files(self):
        return sorted(path.name for path in self.package_dir.iterdir())

    def install_into_fresh_venv(self, venv_dir, requirement):
        """A new venv (same CPython as `python`) with `requirement` installed from this index only.

        Returns the venv's interpreter. pip runs isolated from the user's configuration, so no
        other index is consulted.
        """
        venv_dir = Path(venv_dir)
        _run([self.python, "-m", "venv", "--without-pip", str(venv_dir)])
        venv_python = venv_dir / "bin" / "python"
        _run([self.python, "-m", "pip", "--isolated", "--python", str(venv_python), "install",
              "--no-cache-dir", "--no-deps", "--index-url", self.simple_url, requirement])
        return venv_python


def _run(command):
    proc = subprocess.run([str(part) for part in command], capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(f"{command} exited with {proc.returncode}\n"
                             f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc.stdout
