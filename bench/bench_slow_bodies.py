"""Memory a build server holds for slow unauthenticated bodies: sixty connections each send all
but the last byte of a 4 MiB body and wait. The server's resident size is measured with the
default count of unverified bytes (64 MiB) and with the count set out of reach, side by side in
one run, alternately (ABAB..., at least three rounds).

    python bench/bench_slow_bodies.py [connections] [rounds]
"""
import itertools
import socket
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from farmserver_process import ServerProcess, server_env  # noqa: E402
from side_by_side import MIN_ROUNDS, alternate, print_ratio, spread  # noqa: E402

MIB = 1048576
BODY = 4 * MIB
SETTLE = 3.0  # seconds for the server to read what was sent


def resident_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def measure(base, label, connections, **env):
    cwd = Path(base) / label
    (cwd / "logs").mkdir(parents=True)
    env.setdefault("TARNEL_BUILD_BODY_TIMEOUT", "120")
    with ServerProcess(cwd, env=server_env(**env)) as server:
        idle = resident_mib(server.proc.pid)
        head = (f"POST /tarnel_build/fastapi/chunk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: application/json\r\nContent-Length: {BODY}\r\n\r\n").encode()
        sockets = []
        try:
            for _ in range(connections):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
                sock.setblocking(False)
                sockets.append(sock)
            pending = {sock: head + b" " * (BODY - 1) for sock in sockets}
            deadline = time.monotonic() + 60
            # Send round-robin without blocking: a refused connection stops reading, and the
            # others must still get their bytes through.
            while pending and time.monotonic() < deadline:
                for sock, data in list(pending.items()):
                    try:
                        sent = sock.send(data[:256 * 1024])
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        del pending[sock]
                        continue
                    if sent == len(data):
                        del pending[sock]
                    else:
                        pending[sock] = data[sent:]
                time.sleep(0.001)
            time.sleep(SETTLE)
            loaded = resident_mib(server.proc.pid)
        finally:
            for sock in sockets:
                sock.close()
    return idle, loaded


def main():
    connections = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else MIN_ROUNDS
    runs = itertools.count()
    resident = {"capped": [], "uncapped": []}

    def growth(label, **env):
        def run():
            idle, loaded = measure(base, f"{label}{next(runs)}", connections, **env)
            resident[label].append((idle, loaded))
            return loaded - idle
        return run

    with tempfile.TemporaryDirectory() as base:
        grown = alternate({"capped": growth("capped"),
                           "uncapped": growth("uncapped", TARNEL_BUILD_UNVERIFIED_BODY_LIMIT=str(1 << 40))}, rounds)
    print(f"{connections} connections, each {BODY // MIB} MiB but one byte sent and held open; "
          f"{len(grown['capped'])} rounds ABAB, median (min-max)")
    for label, name in (("count 64 MiB (default)", "capped"), ("count out of reach", "uncapped")):
        idle = [i for i, _ in resident[name]]
        loaded = [l for _, l in resident[name]]
        print(f"  {label:24} resident idle {spread(idle, 1)}, loaded {spread(loaded, 1)}, "
              f"growth {spread(grown[name], 1)} MiB")
    # A server that holds nothing more under load grows by ~0 MiB: the ratio's floor is 1 MiB.
    print_ratio("  growth ratio, out of reach / default", grown["uncapped"], [max(g, 1) for g in grown["capped"]],
                digits=1)


if __name__ == "__main__":
    main()
