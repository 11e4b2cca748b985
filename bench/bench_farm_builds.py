"""Builds on one build server: N clients (N = 1, 2, 4), each uploading and building its own small
package, all at once against the same clients one after another, measured side by side in one run.
The two run alternately (ABAB..., at least three rounds, fresh packages each run). Prints the
median and spread of the total times and of the slowest `GET /` answer seen while each ran
(sampled every POLL_SECONDS), and of the ratio of the two totals in each round.

    python bench/bench_farm_builds.py [functions] [rounds]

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
from side_by_side import MIN_ROUNDS, alternate, print_ratio, print_sides, rounds_at_least  # noqa: E402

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


def main(functions, rounds):
    with tempfile.TemporaryDirectory(prefix="bench-farm-") as tmp:
        base = Path(tmp)
        with PackageIndex(base / "index") as index:
            cwd = base / "server"
            (cwd / "logs").mkdir(parents=True)
            with ServerProcess(cwd, env=server_env(**index.twine_env())) as server:
                print(f"build server {server.url}; generated module of {functions} functions per package; "
                      f"{rounds_at_least(rounds)} rounds ABAB, median (min-max), the ratio that of each round's")
                for count in CLIENT_COUNTS:
                    slowest = {True: [], False: []}

                    def run(at_once):
                        def side():
                            tag = uuid.uuid4().hex[:6]
                            packages = [make_package(base / "src", f"b{count}_{i}_{tag}", functions)
                                        for i in range(count)]
                            total, slowest_answer = measure(packages, server.url, at_once)
                            slowest[at_once].append(slowest_answer)
                            return total
                        return side

                    totals = alternate({"apart": run(False), "together": run(True)}, rounds)
                    print(f"== {count} client(s)")
                    print_sides(totals, {"apart": "  one by one, total", "together": "  at once, total"}, digits=1)
                    print_ratio("  ratio at once / one by one", totals["together"], totals["apart"], width=34)
                    print_sides({"apart": slowest[False], "together": slowest[True]},
                                {"apart": "  slowest GET /, one by one", "together": "  slowest GET /, at once"})
                    sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_main(*sys.argv[2:5])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 40, int(sys.argv[2]) if len(sys.argv) > 2 else MIN_ROUNDS)
