"""The demo job: compiles examples/demopkg into extension modules and uses the result.

Everything it writes goes to demo-work/ at the top of the repository: the build logs in
demo-work/logs, the compiled package in demo-work/ext/demopkg.
"""
import os
import subprocess
import sys
from pathlib import Path

from tarnel_build.cycompile import build_cython_extensions

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_SOURCES = ROOT / "examples" / "demopkg"
WORK = ROOT / "demo-work"

# Runs in a fresh interpreter that sees only the compiled tree.
USE_COMPILED = """
import asyncio, importlib, importlib.machinery, inspect, pkgutil
import demopkg
from demopkg import geometry, tasks
from demopkg.text import formatting

print("modules of", demopkg.__name__, "from", demopkg.__path__[0])
for info in pkgutil.walk_packages(demopkg.__path__, "demopkg."):
    module = importlib.import_module(info.name)
    if info.ispkg:
        kind = "package initialiser (plain Python)"
    elif isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader):
        kind = "extension module"
    else:
        kind = "Python source"
    print(f"  {info.name:28} {kind}")

print("geometry.circle_area" + str(inspect.signature(geometry.circle_area)),
      "->", geometry.circle_area(1.5))
print("Rectangle(3, 4).area() ->", geometry.Rectangle(3, 4).area())
print("tasks.gather_squares is a coroutine function:",
      inspect.iscoroutinefunction(tasks.gather_squares))
print("tasks.gather_squares([1, 2, 3]) ->", asyncio.run(tasks.gather_squares([1, 2, 3])))
print(formatting.banner(" compiled "))
print(formatting.greeting("demo"))
"""


def prepare_work_dir():
    """The build appends its logs to logs/ below the current directory, which it never creates."""
    (WORK / "logs").mkdir(parents=True, exist_ok=True)
    os.chdir(WORK)


def compile_package():
    print(f"== compiling {PACKAGE_SOURCES} with build_cython_extensions")
    compiled = build_cython_extensions(str(PACKAGE_SOURCES), "demopkg", sys.executable, str(WORK))
    print(f"== compiled package: {compiled}")
    return Path(compiled)


def show_tree(compiled):
    for path in sorted(compiled.rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(compiled.parent)}")


def use_compiled_package(compiled):
    print("== importing the compiled package in a fresh interpreter", flush=True)
    env = dict(os.environ, PYTHONPATH=str(compiled.parent))
    subprocess.run([sys.executable, "-c", USE_COMPILED], env=env, cwd=WORK, check=True)


def main():
    prepare_work_dir()
    compiled = compile_package()
    show_tree(compiled)
    use_compiled_package(compiled)


if __name__ == "__main__":
    main()
