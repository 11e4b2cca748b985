"""send_app with several files in flight: over a link with latency, and against the Python client.

1. A latency proxy on 127.0.0.1 (a child process) delays each direction by --delay-ms (10 ms:
   a round trip of 20 ms) in front of the protocol receiver of bench_upload.py. send_app
   uploads --files files of 2 KiB through it with its default TARNEL_BUILD_UPLOAD_FILES (8),
   and with TARNEL_BUILD_UPLOAD_FILES=1 (one file after another). The floor of one file after
   another is files x 2 round trips (chunk, merge); the goal is at most a quarter of it.
2. On plain loopback, --small-files files of 4 KiB: send_app against the straightforward
   Python client of the protocol (bench_upload.py), goal at least 1.5x. The CPU time per file of
   each client and of the receiver processes (both sides' medians) and the load average are
   printed beside it: on a loaded machine the wall time follows their sum.
3. Unless --no-memory: the peak resident memory of a process that uploads one 1 GiB file
   with send_app, above an idle process with the same imports (goal: under 64 MiB).

Each pair runs alternately (ABAB...), --rounds rounds; the median and the spread (min-max)
are printed. Every upload is checked byte for byte on the receiving side.

    .venv/bin/python bench/bench_files_in_flight.py [--files 1000] [--small-files 2000]
                                                    [--rounds 3] [--delay-ms 10] [--no-memory]
                                                    [--parts latency,loopback,memory]
"""
import argparse
import asyncio
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_upload  # noqa: E402  (the receiver, the Python client, the memory probe)


# -- the latency proxy (child process) --------------------------------------------------------

def proxy(upstream_port, delay_ms):
    delay = float(delay_ms) / 1000

    async def pump(reader, writer):
        # Each piece is delivered `delay` after it was read, in order: latency, not a bandwidth cap.
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                pause = due - asyncio.get_running_loop().time()
                if pause > 0:
                    await asyncio.sleep(pause)
                if data is None:
                    with contextlib.suppress(OSError):
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()

        delivering = asyncio.create_task(deliver())
        try:
            while True:
                data = await reader.read(1 << 16)
                queue.put_nowait((asyncio.get_running_loop().time() + delay, data or None))
                if not data:
                    break
            await delivering
        except (ConnectionError, OSError):
            delivering.cancel()
        finally:
            writer.close()

    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", int(upstream_port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer), pump(server_reader, client_writer),
                             return_exceptions=True)

    async def main():
        server = await asyncio.start_server(connection, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())


@contextlib.contextmanager
def latency_proxy(url, delay_ms):
    upstream_port = url.rsplit(":", 1)[1]
    proc = subprocess.Popen([sys.executable, __file__, "--proxy", upstream_port, str(delay_ms)],
                            stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{proc.stdout.readline().strip()}"
    finally:
        proc.terminate()
        proc.wait(timeout=10)


# -- measuring --------------------------------------------------------------------------------

def make_tree(base, name, count, size):
    root = base / name
    for i in range(count):
        directory = root / f"d{i // 100:02d}"
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"m{i:04d}.py").write_bytes(os.urandom(size))
    return root


@contextlib.contextmanager
def upload_files_setting(value):
    previous = os.environ.get("TARNEL_BUILD_UPLOAD_FILES")
    if value is None:
        os.environ.pop("TARNEL_BUILD_UPLOAD_FILES", None)
    else:
        os.environ["TARNEL_BUILD_UPLOAD_FILES"] = value
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop("TARNEL_BUILD_UPLOAD_FILES", None)
        else:
            os.environ["TARNEL_BUILD_UPLOAD_FILES"] = previous


def timed_upload(client, sources, url, received, expected, cpu=None):
    """Wall seconds of one upload; with `cpu` (a CpuMeter), the CPU seconds of both sides are kept."""
    shutil.rmtree(received, ignore_errors=True)
    receivers_before = cpu.receivers() if cpu else 0.0
    seconds, client_cpu, ok = bench_upload.run_upload(client, sources, url)
    if cpu:
        cpu.add(client, client_cpu, cpu.receivers() - receivers_before)
    arrived = received / f"{sources.name}10" / sources.name
    if not ok or bench_upload.digest_tree(arrived) != expected:
        raise SystemExit("an upload did not arrive intact")
    return seconds


class CpuMeter:
    """CPU seconds per upload of the client (this process) and of the receiver processes.

    On a machine with fewer free cores than busy processes, wall time follows the CPU time that
    both sides spend together, whatever the concurrency; these figures say where it goes."""

    def __init__(self):
        self.pids = receiver_pids()
        self.spent = {}

    def receivers(self):
        total = 0.0
        for pid in self.pids:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return total

    def add(self, client, client_cpu, receivers_cpu):
        self.spent.setdefault(client, []).append((client_cpu, receivers_cpu))

    def per_file_ms(self, client, files):
        runs = self.spent[client]
        return (statistics.median(c for c, _ in runs) * 1000 / files,
                statistics.median(r for _, r in runs) * 1000 / files)


def receiver_pids():
    """The receiver processes of bench_upload.receiver: this process's children running --serve."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
        except OSError:
            continue
        if parent == os.getpid() and b"--serve" in arguments:
            found.append(int(entry))
    return found


def alternate(rounds, runs):
    """runs: [(label, function)], run ABAB...; returns {label: [seconds...]}."""
    times = {label: [] for label, _ in runs}
    for _ in range(rounds):
        for label, run in runs:
            times[label].append(run())
    return times


def describe(values):
    return f"median {statistics.median(values):7.2f} s  (spread {min(values):.2f}-{max(values):.2f} s)"


def over_latency(args, base):
    from tarnel_build import pushclient

    sources = make_tree(base / "trees", "bench_latency", args.files, 2048)
    expected = bench_upload.digest_tree(sources)
    received = base / "received-latency"
    round_trip = 2 * args.delay_ms / 1000
    floor = args.files * 2 * round_trip

    def send(setting, url):
        with upload_files_setting(setting):
            return timed_upload(pushclient.send_app, sources, url, received, expected)

    with bench_upload.receiver(received) as direct, latency_proxy(direct, args.delay_ms) as url:
        times = alternate(args.rounds, [("in flight (default 8)", lambda: send(None, url)),
                                        ("one after another (1)", lambda: send("1", url))])
    shutil.rmtree(received, ignore_errors=True)
    ours = statistics.median(times["in flight (default 8)"])
    print(f"{args.files} files of 2 KiB through a proxy delaying each direction {args.delay_ms} ms "
          f"(round trip {round_trip * 1000:.0f} ms), {args.rounds} rounds ABAB:")
    for label, values in times.items():
        print(f"  send_app, {label:24s} {describe(values)}")
    print(f"  floor of one file after another (files x 2 round trips): {floor:.2f} s")
    print(f"  in flight / floor: {ours / floor:.3f} (goal <= 0.25); one after another / in flight: "
          f"{statistics.median(times['one after another (1)']) / ours:.1f}x")


def on_loopback(args, base):
    from tarnel_build import pushclient

    sources = make_tree(base / "trees", "bench_loopback", args.small_files, 4096)
    expected = bench_upload.digest_tree(sources)
    received = base / "received-loopback"
    load_before = os.getloadavg()[0]
    with bench_upload.receiver(received, args.receivers) as url:
        cpu = CpuMeter()
        times = alternate(args.rounds, [
            ("send_app (C++)", lambda: timed_upload(pushclient.send_app, sources, url, received, expected, cpu)),
            ("Python protocol client", lambda: timed_upload(bench_upload.py_send_app, sources, url, received,
                                                            expected, cpu)),
        ])
    shutil.rmtree(received, ignore_errors=True)
    print(f"{args.small_files} files of 4 KiB on plain loopback, {args.receivers} receiver process(es), "
          f"{args.rounds} rounds ABAB (load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after, "
          f"{os.cpu_count()} cores):")
    for (label, values), client in zip(times.items(), (pushclient.send_app, bench_upload.py_send_app)):
        client_ms, receivers_ms = cpu.per_file_ms(client, args.small_files)
        print(f"  {label:24s} {describe(values)}   CPU per file: client {client_ms:.2f} ms, "
              f"receivers {receivers_ms:.2f} ms")
    ratios = [python / ours for ours, python in zip(times["send_app (C++)"], times["Python protocol client"])]
    print(f"  Python client / send_app: median {statistics.median(ratios):.2f}x "
          f"(per round {min(ratios):.2f}-{max(ratios):.2f}x; goal >= 1.5x)")


def memory(args, base):
    args.memory_gib, args.python_memory = 1, False
    bench_upload.memory(args, base)
    print("  (goal: send_app under 64 MiB above idle)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--small-files", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--delay-ms", type=float, default=10)
    parser.add_argument("--receivers", type=int, default=2)
    parser.add_argument("--no-memory", action="store_true", help="skip the 1 GiB memory figure")
    parser.add_argument("--parts", default="latency,loopback,memory",
                        help="which figures, comma-separated: latency, loopback, memory")
    parser.add_argument("--proxy", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.proxy:
        return proxy(*args.proxy)
    with tempfile.TemporaryDirectory(prefix="bench-in-flight-") as scratch:
        started = time.monotonic()
        parts = set(args.parts.split(","))
        if "latency" in parts:
            over_latency(args, Path(scratch))
        if "loopback" in parts:
            on_loopback(args, Path(scratch))
        if "memory" in parts and not args.no_memory:
            memory(args, Path(scratch))
        print(f"({time.monotonic() - started:.0f} s in all)")


if __name__ == "__main__":
    main()
