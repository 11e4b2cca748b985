"""Upload throughput and memory of pushclient.send_app, side by side with baselines.

A minimal receiver of the protocol runs in child processes on 127.0.0.1 (aiohttp.web,
pycryptodome: it opens every token, writes chunks at their offsets and moves the
part file into place on merge; two processes share the port by default, since one
is slower than any of the clients). Against it, in turn:

- send_app (tarnel_build.pushclient);
- a straightforward Python client of the same protocol, written here (aiohttp +
  pycryptodome, the algorithm as the protocol describes it: each file read whole,
  its chunks gathered under a semaphore of 5, then the merge);
- raw aiohttp POSTs of the same bytes, 5 at a time, no tokens: the ceiling.

Trees: one large file, and many 4 KiB files. Every upload is checked byte for byte
on the receiving side. Then the peak memory of a process that uploads a 1 GiB
file with send_app, against an idle process with the same imports.

    .venv/bin/python bench/bench_upload.py [--large-mib 200] [--small-files 2000]
                                           [--memory-gib 1] [--rounds 3] [--receivers 2] [--python-memory]
"""
import argparse
import asyncio
import base64
import contextlib
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from side_by_side import alternate, print_ratio, rounds_at_least, spread

KEY = b"Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u"
CHUNK_SIZE = 1 << 20
MAX_CONCURRENCY = 5
MiB = 1 << 20


# -- the receiver (child process) ------------------------------------------------------------

def serve(directory, port="0"):
    from aiohttp import web
    from Crypto.Cipher import AES

    root = Path(directory)

    def open_token(body):
        raw = base64.b64decode(json.loads(body)["data"])
        cipher = AES.new(KEY, AES.MODE_GCM, nonce=raw[:16])
        return json.loads(cipher.decrypt_and_verify(raw[32:], raw[16:32]))

    def write_at(path, offset, data):
        path.parent.mkdir(parents=True, exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.pwrite(fd, data, offset)
        finally:
            os.close(fd)

    async def chunk(request):
        payload = open_token(await request.read())
        write_at(root / payload["pack_name"] / "parts" / payload["file_id"], payload["offset"],
                 base64.b64decode(payload["chunk"]))
        return web.json_response({"status": "ok", "received": payload["file_id"], "total": payload["total"]})

    async def merge(request):
        payload = open_token(await request.read())
        target = root / payload["pack_name"] / payload["dir_path"] / payload["file_name"]
        target.parent.mkdir(parents=True, exist_ok=True)
        os.replace(root / payload["pack_name"] / "parts" / payload["file_id"], target)
        return web.json_response({"status": "ok"})

    async def build(request):
        open_token(await request.read())
        return web.json_response({"status": "ok"})

    async def raw(request):
        target = root / "raw" / request.query["path"]
        write_at(target, int(request.query["offset"]), await request.read())
        return web.json_response({"status": "ok"})

    async def main():
        app = web.Application(client_max_size=4 * MiB)
        app.router.add_post("/tarnel_build/fastapi/chunk", chunk)
        app.router.add_post("/tarnel_build/fastapi/merge", merge)
        app.router.add_post("/tarnel_build/fastapi/build", build)
        app.router.add_post("/raw", raw)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        # Several receiver processes can share the port (the kernel spreads connections).
        site = web.TCPSite(runner, "127.0.0.1", int(port), reuse_port=True)
        await site.start()
        print(runner.addresses[0][1], flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())


@contextlib.contextmanager
def receiver(directory, processes=1):
    """`processes` receiver processes on one port of 127.0.0.1; yields the base URL."""
    started = []
    try:
        port = "0"
        for _ in range(processes):
            proc = subprocess.Popen([sys.executable, __file__, "--serve", str(directory), port],
                                    stdout=subprocess.PIPE, text=True)
            started.append(proc)
            port = proc.stdout.readline().strip()
        yield f"http://127.0.0.1:{port}"
    finally:
        for proc in started:
            proc.terminate()
            proc.wait(timeout=10)


# -- the Python client of the protocol ---------------------------------------------------------

def py_encrypt(data):
    from Crypto.Cipher import AES

    cipher = AES.new(KEY, AES.MODE_GCM)
    ciphertext, tag = cipher.encrypt_and_digest(json.dumps(data).encode())
    return base64.b64encode(cipher.nonce + tag + ciphertext).decode()


async def py_post(session, address, payload):
    async with session.post(address, json={"data": py_encrypt(payload)}) as resp:
        if resp.status == 200:
            return True
        print(await resp.text())
        return False


async def py_upload_chunk(session, url, pack_name, dirs, file_id, start, end, chunk, total_size):
    payload = {"pack_name": pack_name, "dir_path": dirs, "file_id": file_id, "offset": start,
               "chunk": base64.b64encode(chunk).decode(), "total": total_size}
    return len(chunk) if await py_post(session, url + "/tarnel_build/fastapi/chunk", payload) else 0


async def py_send_app(sources, name, version, url, config):
    import aiohttp

    pack_name = f"{name}{version.replace('.', '')}"
    dir_name = os.path.abspath(os.path.dirname(sources))
    semaphore = asyncio.Semaphore(MAX_CONCURRENCY)

    async def limited_upload(task):
        async with semaphore:
            return await task

    async with aiohttp.ClientSession() as session:
        for dirs, files in walk(sources).items():
            for file in files:
                file_id = uuid.uuid4().hex
                src_path = os.path.join(dir_name, dirs, file)
                file_size = os.path.getsize(src_path)
                tasks, uploaded_total = [], 0
                with open(src_path, "rb") as f:
                    chunk = f.read(CHUNK_SIZE)
                    while chunk:
                        end = min(uploaded_total + CHUNK_SIZE, file_size)
                        tasks.append(limited_upload(py_upload_chunk(
                            session, url, pack_name, dirs, file_id, uploaded_total, end, chunk, file_size)))
                        uploaded_total += len(chunk)
                        chunk = f.read(CHUNK_SIZE)
                if 0 in await asyncio.gather(*tasks):
                    return False
                merge = {"pack_name": pack_name, "dir_path": dirs, "file_id": file_id, "file_name": file}
                if not await py_post(session, url + "/tarnel_build/fastapi/merge", merge):
                    return False
        build = {"pack_name": pack_name, "dir_path": name, "config": config}
        return await py_post(session, url + "/tarnel_build/fastapi/build", build)


async def raw_send(sources, name, version, url, config):
    """The same bytes as plain POST bodies, 5 at a time per file: no tokens, no merge."""
    import aiohttp

    semaphore = asyncio.Semaphore(MAX_CONCURRENCY)
    dir_name = os.path.abspath(os.path.dirname(sources))

    async def post(session, path, offset, data):
        async with semaphore:
            async with session.post(url + "/raw", params={"path": path, "offset": str(offset)}, data=data) as resp:
                return resp.status == 200

    async with aiohttp.ClientSession() as session:
        for dirs, files in walk(sources).items():
            for file in files:
                relative = os.path.join(dirs, file)
                with open(os.path.join(dir_name, relative), "rb") as f:
                    content = f.read()
                offsets = range(0, max(len(content), 1), CHUNK_SIZE)
                sent = await asyncio.gather(
                    *(post(session, relative, o, content[o:o + CHUNK_SIZE]) for o in offsets))
                if not all(sent):
                    return False
    return True


def walk(sources):
    listing = {}
    parent = os.path.dirname(os.path.abspath(sources))
    for dirpath, dirnames, filenames in os.walk(sources):
        dirnames.sort()
        listing[os.path.relpath(dirpath, parent)] = sorted(filenames)
    return listing


# -- measuring ------------------------------------------------------------------------------------

def digest_tree(root):
    return {str(path.relative_to(root)): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(Path(root).rglob("*")) if path.is_file()}


def make_trees(base, large_mib, small_files):
    large = base / "large" / "bench_large"
    large.mkdir(parents=True)
    with open(large / "payload.bin", "wb") as f:
        for _ in range(large_mib):
            f.write(os.urandom(MiB))
    small = base / "small" / "bench_small"
    for i in range(small_files):
        directory = small / f"d{i // 100:02d}"
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"m{i:04d}.py").write_bytes(os.urandom(4096))
    return [("one large file", large, large_mib * MiB), (f"{small_files} files of 4 KiB", small, small_files * 4096)]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_upload(client, sources, url):
    """Wall time, this process's CPU time (the client's share of the work) and the result."""
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        start, cpu = time.perf_counter(), cpu_seconds()
        ok = asyncio.run(client(str(sources), sources.name, "1.0", url, {"name": sources.name}))
        return time.perf_counter() - start, cpu_seconds() - cpu, ok


def throughput(args, base):
    from tarnel_build import pushclient

    clients = {"send_app (C++)": pushclient.send_app, "Python protocol client": py_send_app,
               "raw aiohttp POSTs": raw_send}
    print(f"{rounds_at_least(args.rounds)} rounds ABAB, {args.receivers} receiver process(es); median (min-max) of the "
          "rounds, ratios those of each round's; the wall-clock throughput")
    print("is bounded by whichever side is slower, the client's own CPU time per MiB shows its cost")
    for label, sources, size in make_trees(base / "trees", args.large_mib, args.small_files):
        expected = digest_tree(sources)
        cpu = {name: [] for name in clients}
        received = base / "received"

        def upload_with(name, client):
            def run():
                shutil.rmtree(received, ignore_errors=True)
                seconds, cpu_used, ok = run_upload(client, sources, url)
                arrived = received / "raw" if client is raw_send else received / f"{sources.name}10"
                if not ok or digest_tree(arrived / sources.name) != expected:
                    raise SystemExit(f"{name}: the upload did not arrive intact")
                cpu[name].append(cpu_used * 1000 / (size / MiB))
                return size / MiB / seconds
            return run

        with receiver(received, args.receivers) as url:
            rate = alternate({name: upload_with(name, client) for name, client in clients.items()}, args.rounds)
        shutil.rmtree(received, ignore_errors=True)
        ours, python, ceiling = clients
        print(f"  {label}:")
        for name in clients:
            print(f"    {name:24s} {spread(rate[name], 1):>26} MiB/s   client CPU {spread(cpu[name], 2):>26} ms/MiB")
        print_ratio("    send_app / Python client, throughput", rate[ours], rate[python], width=44, digits=2)
        print_ratio("    Python client / send_app, client CPU per MiB", cpu[python], cpu[ours], width=44, digits=2)
        print_ratio("    send_app / raw, throughput", rate[ours], rate[ceiling], width=44, digits=2)


def peak_rss_mib(mode, *arguments):
    proc = subprocess.run([sys.executable, __file__, "--memory", mode, *arguments],
                          capture_output=True, text=True, check=True)
    return float(proc.stdout.split()[-1])


def measure_in_child(mode, path=None, url=None):
    import aiohttp  # noqa: F401  (the same imports in every mode)

    from tarnel_build import pushclient

    async def idle():
        async with aiohttp.ClientSession():
            await asyncio.sleep(0)
        return True

    client = {"idle": None, "send_app": pushclient.send_app, "python": py_send_app}[mode]
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        ok = asyncio.run(idle() if client is None else client(path, os.path.basename(path), "1.0", url, {}))
    if not ok:
        raise SystemExit("upload failed")
    print(peak_resident_mib())


def peak_resident_mib():
    # VmHWM belongs to this process image; ru_maxrss would carry the parent's peak across fork and exec.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def memory(args, base):
    sources = base / "memory" / "bench_memory"
    sources.mkdir(parents=True)
    with open(sources / "one.bin", "wb") as f:
        for _ in range(args.memory_gib * 1024):
            f.write(os.urandom(MiB))
    print(f"peak memory uploading one {args.memory_gib} GiB file (maximum resident set, MiB)")
    with receiver(base / "received-memory") as url:
        idle = peak_rss_mib("idle")
        ours = peak_rss_mib("send_app", str(sources), url)
        line = f"  idle process {idle:7.1f}   send_app {ours:7.1f}   send_app above idle {ours - idle:7.1f}"
        if args.python_memory:
            python = peak_rss_mib("python", str(sources), url)
            line += f"   Python client above idle {python - idle:7.1f}"
        print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--large-mib", type=int, default=200)
    parser.add_argument("--small-files", type=int, default=2000)
    parser.add_argument("--memory-gib", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--python-memory", action="store_true", help="also measure the Python client's peak")
    parser.add_argument("--receivers", type=int, default=2,
                        help="receiver processes sharing the port (one receiver bounds every client alike)")
    parser.add_argument("--serve", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--memory", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(*args.serve)
    if args.memory:
        return measure_in_child(*args.memory)
    with tempfile.TemporaryDirectory(prefix="bench-upload-") as scratch:
        throughput(args, Path(scratch))
        memory(args, Path(scratch))


if __name__ == "__main__":
    main()
