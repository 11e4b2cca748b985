"""Builds on one build server: N clients (N = 1, 2, 4), each uploading and building its own small
package, all at once against the same clients one after another, measured side by side in one run.
Prints the total time of each run and the slowest `GET /` answer seen while it ran (sampled every
POLL_SECONDS), and the ratio of the two totals.

    python bench/bench_farm_builds.py [functions]

The server publishes to a real local index (pypiserver); every build must answer success. Each
client is its own process running pushclient.send_app. `functions` sizes the generated module of
each package (default 40 functions).
"""
import asyncio
import concurrent.futures
import contextlib
import io
import json
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from farmserver_process import ServerProcess, http, server_env  # noqa: E402
from package_index import PackageIndex  # noqa: E402

POLL_SECONDS = 0.1
CLIENT_COUNTS = (1, 2, 4)


def make_package(root, name, functions):
    package = root / name
    package.mkdir(parents=True)
    (package / "__init__.py").write_bytes(b"")
    (package / "work.py").write_text("".join(
        f"def f{i}(n):\n    total = {i}\n    for k in range(n):\n        total += k * {i} % 7\n"
        f"    return total\n\n" for i in range(functions)))
    return package


def client_main(sources, name, url):
    """One client: upload the package and have it built; print the outcome as JSON."""
    from tarnel_build.pushclient import send_app

    config = {"name": name, "sources": sources, "target_path": sources, "clear": True,
              "setup_config": {"version": "1.0"}, "python_config": None, "url_config": [url]}
    with contextlib.redirect_stdout(io.StringIO()):
        result = asyncio.run(send_app(sources, name, "1.0", url, config))
    print(json.dumps({"result": result}))


def run_client(package, url):
    proc = subprocess.run([sys.executable, __file__, "--client", str(package), package.name, url],
                          capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0 or not json.loads(proc.stdout.strip().splitlines()[-1])["result"]:
        raise RuntimeError(f"client of {package.name} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")


class IndexPoller(threading.Thread):
    """GET / every POLL_SECONDS until stopped; keeps the slowest answer time."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.slowest, self.done = url, 0.0, threading.Event()
        self.start()

    def run(self):
        while not self.done.is_set():
            started = time.monotonic()
            status, _ = http("GET", self.url + "/", timeout=600)
            if status != 200:
                raise RuntimeError(f"GET / answered {status}")
            self.slowest = max(self.slowest, time.monotonic() - started)
            self.done.wait(POLL_SECONDS)

    def stop(self):
        self.done.set()
        self.join(600)
        return self.slowest


def measure(packages, url, at_once):
    """(total seconds, slowest GET / seconds) of building `packages` at once or one after another."""
    poller = IndexPoller(url)
    started = time.monotonic()
    if at_once:
        with concurrent.futures.ThreadPoolExecutor(len(packages)) as pool:
            list(pool.map(run_client, packages, [url] * len(packages)))
    else:
        for package in packages:
            run_client(package, url)
    total = time.monotonic() - started
    return total, poller.stop()


def main(functions):
    with tempfile.TemporaryDirectory(prefix="bench-farm-") as tmp:
        base = Path(tmp)
        with PackageIndex(base / "index") as index:
            cwd = base / "server"
            (cwd / "logs").mkdir(parents=True)
            with ServerProcess(cwd, env=server_env(**index.twine_env())) as server:
                print(f"build server {server.url}; generated module of {functions} functions per package")
                print(f"{'clients':>7}  {'at once s':>9}  {'one by one s':>12}  {'ratio':>5}  "
                      f"{'slowest GET / at once s':>23}  {'one by one s':>12}")
                for count in CLIENT_COUNTS:
                    results = {}
                    for at_once in (True, False):
                        tag = uuid.uuid4().hex[:6]
                        packages = [make_package(base / "src", f"b{count}_{i}_{tag}", functions)
                                    for i in range(count)]
                        results[at_once] = measure(packages, server.url, at_once)
                    (together, slow_together), (apart, slow_apart) = results[True], results[False]
                    print(f"{count:>7}  {together:>9.1f}  {apart:>12.1f}  {together / apart:>5.2f}  "
                          f"{slow_together:>23.3f}  {slow_apart:>12.3f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_main(*sys.argv[2:5])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 40)
