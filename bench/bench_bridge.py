"""Cost of one bridge coroutine (call, await, completion) against a Python coroutine.

Uses the test-only probe module (built from the source tree like the bridge tests
do, or taken from TARNEL_BRIDGE_PROBE_DIR). Each figure is the best of several
rounds, measured side by side in one process.

    .venv/bin/python bench/bench_bridge.py
"""
import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from bridge_probe import load_probe  # noqa: E402

N = 200_000
ROUNDS = 7


async def python_echo(value):
    return value


async def python_await_value(awaitable):
    return await awaitable


def make_loops(probe):
    async def bridge_none(n):
        echo = probe.echo
        for _ in range(n):
            await echo(None)

    async def python_none(n):
        for _ in range(n):
            await python_echo(None)

    async def bridge_tuple(n):
        echo, value = probe.echo, (1, 2)
        for _ in range(n):
            await echo(value)

    async def python_tuple(n):
        value = (1, 2)
        for _ in range(n):
            await python_echo(value)

    async def bridge_awaiting_python(n):
        await_value = probe.await_value
        for _ in range(n):
            await await_value(python_echo(None))

    async def python_awaiting_python(n):
        for _ in range(n):
            await python_await_value(python_echo(None))

    return [
        ("complete with None", bridge_none, python_none),
        ("complete with a tuple", bridge_tuple, python_tuple),
        ("await a Python coroutine inside", bridge_awaiting_python, python_awaiting_python),
    ]


def best_microseconds(loop, body):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        loop.run_until_complete(body(N))
        best = min(best, time.perf_counter() - start)
    return best / N * 1e6


def main():
    probe = load_probe()
    loop = asyncio.new_event_loop()
    print(f"bridge coroutine vs Python coroutine, {N} awaits per round, best of {ROUNDS} rounds")
    print(f"{'case':34s} {'bridge µs':>10s} {'python µs':>10s} {'extra µs':>9s} {'ratio':>6s}")
    for label, bridge_body, python_body in make_loops(probe):
        bridge = best_microseconds(loop, bridge_body)
        python = best_microseconds(loop, python_body)
        print(f"{label:34s} {bridge:10.3f} {python:10.3f} {bridge - python:9.3f} {bridge / python:6.2f}")
    loop.close()


if __name__ == "__main__":
    main()
