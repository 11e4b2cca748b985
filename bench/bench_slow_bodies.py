"""Memory a build server holds for slow unauthenticated bodies: sixty connections each send all
but the last byte of a 4 MiB body and wait. The server's resident size is measured with the
default count of unverified bytes (64 MiB) and with the count set out of reach, side by side in
one run.

    python bench/bench_slow_bodies.py [connections]
"""
import socket
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from farmserver_process import ServerProcess, server_env  # noqa: E402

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
    with tempfile.TemporaryDirectory() as base:
        capped = measure(base, "capped", connections)
        uncapped = measure(base, "uncapped", connections, TARNEL_BUILD_UNVERIFIED_BODY_LIMIT=str(1 << 40))
    print(f"{connections} connections, each {BODY // MIB} MiB but one byte sent and held open")
    for label, (idle, loaded) in (("count 64 MiB (default)", capped), ("count out of reach", uncapped)):
        print(f"  {label:24} resident {idle:7.1f} MiB idle, {loaded:7.1f} MiB loaded, +{loaded - idle:7.1f} MiB")
    print(f"  growth ratio, out of reach / default: {(uncapped[1] - uncapped[0]) / max(capped[1] - capped[0], 1):.1f}x")


if __name__ == "__main__":
    main()
