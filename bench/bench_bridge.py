"""Cost of one bridge coroutine (call, await, completion) against a Python coroutine.

Uses the test-only probe module (built from the source tree like the bridge tests
do, or taken from TARNEL_BRIDGE_PROBE_DIR). The two run alternately (ABAB...) in one
process; each figure is the median and spread of the rounds.

    .venv/bin/python bench/bench_bridge.py
"""
import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from bridge_probe import load_probe  # noqa: E402
from side_by_side import alternate, print_ratio, print_sides  # noqa: E402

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


def microseconds(loop, body):
    """One round: microseconds per await over N awaits."""
    def run():
        start = time.perf_counter()
        loop.run_until_complete(body(N))
        return (time.perf_counter() - start) / N * 1e6
    return run


def main():
    probe = load_probe()
    loop = asyncio.new_event_loop()
    print(f"bridge coroutine vs Python coroutine, {N} awaits per round, {ROUNDS} rounds ABAB: "
          f"median (min-max) of the rounds, the ratio that of each round's")
    for label, bridge_body, python_body in make_loops(probe):
        times = alternate({"python": microseconds(loop, python_body), "bridge": microseconds(loop, bridge_body)},
                          ROUNDS)
        print(f"== {label}")
        print_sides(times, {"python": "  python coroutine", "bridge": "  bridge coroutine"}, unit="µs")
        print_ratio("  ratio bridge / python", times["bridge"], times["python"], width=18, digits=2)
    loop.close()


if __name__ == "__main__":
    main()
