"""Text helpers that read a data file shipped inside the package."""
import os

_DATA = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "greeting.txt")


def greeting(name):
    with open(_DATA, encoding="utf-8") as f:
        return f.read().strip().format(name=name)


def banner(text, width=30):
    return text.center(width, "*")
