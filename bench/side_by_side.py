"""Baseline and ours measured side by side: alternately (ABAB...), at least three rounds, each
figure reported as its median and spread, and every ratio taken round by round.

The machine the benches run on is shared and noisy. A figure taken once, or a ratio of two
figures taken minutes apart, can be flattered by one disturbed baseline run; alternating the
sides spreads any drift over both, and the spread of the per-round ratios shows how far a
single round can be trusted.
"""
import statistics

MIN_ROUNDS = 3


def rounds_at_least(rounds):
    """`rounds`, raised to the smallest count whose median and spread mean anything."""
    return max(MIN_ROUNDS, int(rounds))


def alternate(sides, rounds, before_round=None):
    """Runs every side once per round, in the order given, for `rounds` rounds (at least
    MIN_ROUNDS): A B C A B C ... Each side is a callable that returns its figure for one run
    (seconds, or any number). `before_round(round_no)`, when given, runs first in each round.
    Returns {side name: [figure of each round]}."""
    figures = {name: [] for name in sides}
    for round_no in range(rounds_at_least(rounds)):
        if before_round is not None:
            before_round(round_no)
        for name, run in sides.items():
            figures[name].append(run())
    return figures


def ratios(numerators, denominators):
    """The ratio of each round: numerators[i] / denominators[i]."""
    return [a / b for a, b in zip(numerators, denominators, strict=True)]


def spread(values, digits=3):
    """'median M (min-max)' of the values."""
    return (f"median {statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def print_sides(figures, labels=None, unit="s", digits=3, width=None):
    """One line per side: its label, the median and spread of its figures, and its runs."""
    labels = labels or {name: name for name in figures}
    width = width or max(len(label) for label in labels.values())
    for name, values in figures.items():
        runs = " ".join(f"{v:.{digits}f}" for v in values)
        print(f"{labels[name]:<{width}}  {spread(values, digits)} {unit}   runs {runs}")


def print_ratio(label, numerators, denominators, goal=None, width=None, digits=3):
    """The per-round ratios of two sides as their median and spread, with an optional goal."""
    text = f"{label:<{width or len(label)}}  {spread(ratios(numerators, denominators), digits)}"
    print(text + (f"   (goal {goal})" if goal else ""))
