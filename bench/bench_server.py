"""Upload throughput of one build server: three clients sending different 100 MiB trees at once
against one client alone, measured side by side in one run. Every file must arrive byte-identical.

    python bench/bench_server.py [rounds]      (at least 3; each round: one client, then three)

Each client is its own process running pushclient.send_app (its own event loop, 5 chunk requests
in flight). The configuration sent has no "url_config", so the server refuses the build request
at once: what is timed is the upload and merge of every file, not a compilation.
"""
import contextlib
import hashlib
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from farmserver_process import ServerProcess  # noqa: E402
from side_by_side import MIN_ROUNDS, print_ratio, print_sides, rounds_at_least  # noqa: E402

MIB = 1048576
FILES_PER_TREE = 10
FILE_SIZE = 10 * MIB


def make_tree(root, name, seed):
    """A package directory `name` of FILES_PER_TREE random files, 100 MiB in all."""
    package = root / name
    package.mkdir(parents=True)
    rng = random.Random(seed)
    (package / "__init__.py").write_bytes(b"")
    for index in range(FILES_PER_TREE):
        (package / f"data_{index:02d}.bin").write_bytes(rng.randbytes(FILE_SIZE))
    return package


def client_main(sources, name, version, url):
    """One client: upload the tree, then the (refused) build request; print timings as JSON."""
    import asyncio
    from tarnel_build.pushclient import send_app

    config = {"name": name, "setup_config": {"version": version}}
    printed = io.StringIO()
    start = time.time()
    with contextlib.redirect_stdout(printed):
        result = asyncio.run(send_app(sources, name, version, url, config))
    end = time.time()
    merged = printed.getvalue().count("远程合并成功: ")
    print(json.dumps({"start": start, "end": end, "result": result, "merged": merged}))


def run_clients(jobs, url):
    """Starts one client process per (sources, name, version) at once; returns their reports."""
    procs = [subprocess.Popen([sys.executable, __file__, "--client", str(sources), name, version, url],
                              stdout=subprocess.PIPE, text=True)
             for sources, name, version in jobs]
    reports = []
    for proc in procs:
        out, _ = proc.communicate(timeout=1800)
        if proc.returncode != 0:
            raise RuntimeError(f"client exited with {proc.returncode}: {out}")
        reports.append(json.loads(out.strip().splitlines()[-1]))
    return reports


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def verify(server, sources, name, version):
    """Every file of the tree is on the server under its name, byte for byte."""
    uploaded = server.work_dir / (name + version.replace(".", "")) / name
    for source in sources.iterdir():
        target = uploaded / source.name
        if not target.is_file() or digest(target) != digest(source):
            raise AssertionError(f"{target} differs from {source}")


def main():
    rounds = rounds_at_least(sys.argv[1] if len(sys.argv) > 1 else MIN_ROUNDS)
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        trees = [(make_tree(base / f"src{i}", f"bench{i}", seed=i), f"bench{i}") for i in range(3)]
        tree_mib = sum(p.stat().st_size for p in trees[0][0].iterdir()) / MIB
        cwd = base / "server"
        (cwd / "logs").mkdir(parents=True)
        single, aggregate, per_client = [], [], []
        with ServerProcess(cwd) as server:
            for round_index in range(rounds):
                version = f"1.{round_index}"
                sources, name = trees[0]
                (report,) = run_clients([(sources, name, version + ".1")], server.url)
                assert report["merged"] == FILES_PER_TREE + 1, report
                verify(server, sources, name, version + ".1")
                single.append(tree_mib / (report["end"] - report["start"]))

                reports = run_clients([(s, n, version + ".3") for s, n in trees], server.url)
                for (s, n), report in zip(trees, reports):
                    assert report["merged"] == FILES_PER_TREE + 1, report
                    verify(server, s, n, version + ".3")
                wall = max(r["end"] for r in reports) - min(r["start"] for r in reports)
                aggregate.append(3 * tree_mib / wall)
                per_client.append([tree_mib / (r["end"] - r["start"]) for r in reports])

        print(f"tree: {FILES_PER_TREE} files, {tree_mib:.0f} MiB per client; {rounds} rounds; "
              f"{os.cpu_count()} CPUs")
        print("build requests refused on purpose (no url_config): upload and merge only")
        print_sides({"single": single, "aggregate": aggregate},
                    {"single": "one client alone", "aggregate": "three clients, total"}, unit="MiB/s", digits=1)
        print(f"three clients, each    : "
              + "; ".join(", ".join(f"{v:.1f}" for v in row) for row in per_client) + " MiB/s")
        print_ratio("ratio total(3) / single", aggregate, single, digits=2)
        print("all uploads arrived byte-identical (sha256 of every file)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_main(*sys.argv[2:6])
    else:
        main()
