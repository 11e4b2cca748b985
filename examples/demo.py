"""The demo job: compiles examples/demopkg into extension modules and uses the result, then runs
the whole publishing job: a local package index and a local build server are started on
127.0.0.1, and the command line `tarnel-build publish` compiles the package into a wheel locally
with a second interpreter and remotely by the build server with its own interpreter and publishes
both to the index; each is installed from there into a fresh venv and used. Everything the demo
starts is stopped at the end.

Everything it writes goes to demo-work/ at the top of the repository: the build logs in
demo-work/logs, the compiled package in demo-work/ext/demopkg, the publishing job in
demo-work/job, the index's packages in demo-work/index, the build server's working directory
(with its own logs) in demo-work/server, the fresh venvs in demo-work/venvs.
"""
import contextlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from tarnel_build.cycompile import build_cython_extensions

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_SOURCES = ROOT / "examples" / "demopkg"
WORK = ROOT / "demo-work"
SECOND_PYTHON = ROOT / ".venv-second" / "bin" / "python"
SERVER_SCRIPT = Path(sys.executable).with_name("tarnel-build-api")
BUILD_SCRIPT = Path(sys.executable).with_name("tarnel-build")
VERSION = "0.1.0"  # as examples/pyproject.toml gives it

# The package index and the build server as child processes on free 127.0.0.1 ports, the same
# helpers the test suite uses.
sys.path.insert(0, str(ROOT / "support"))
from farmserver_process import ServerProcess, server_env  # noqa: E402
from package_index import PackageIndex  # noqa: E402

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


def publish_command(server_url):
    """Compile locally with the second interpreter (or this one without it), and on the server.
    The metadata comes from examples/pyproject.toml."""
    local_python = SECOND_PYTHON if SECOND_PYTHON.exists() else Path(sys.executable)
    return [str(BUILD_SCRIPT), "publish", str(PACKAGE_SOURCES), "--python", str(local_python),
            "--server", server_url, "--target", str(WORK / "job"), "--json"]


def interpreter_for(wheel_name):
    """The interpreter whose tag the wheel carries (cp312-... for the second one)."""
    for python in (Path(sys.executable), SECOND_PYTHON):
        if python.exists():
            tag = subprocess.run([str(python), "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True, check=True).stdout.strip()
            if f"-{tag}-" in wheel_name:
                return python
    raise RuntimeError(f"no interpreter here for {wheel_name}")


def install_and_use(index, wheel_name):
    """A fresh venv of the wheel's interpreter; demopkg installed from the index alone, then used."""
    python = interpreter_for(wheel_name)
    venv_dir = WORK / "venvs" / wheel_name.split("-")[2]
    shutil.rmtree(venv_dir, ignore_errors=True)
    subprocess.run([str(python), "-m", "venv", "--without-pip", str(venv_dir)], check=True)
    venv_python = venv_dir / "bin" / "python"
    print(f"== installing demopkg=={VERSION} from the index into a fresh venv of {python}", flush=True)
    subprocess.run([sys.executable, "-m", "pip", "--isolated", "--python", str(venv_python), "install", "-q",
                    "--no-cache-dir", "--no-deps", "--only-binary", ":all:", "--index-url",
                    index.simple_url, f"demopkg=={VERSION}"], check=True)
    tag = subprocess.run(
        [str(venv_python), "-c", "import importlib.metadata as m; "
         "print(m.distribution('demopkg').read_text('WHEEL').split('Tag: ')[1].split()[0])"],
        capture_output=True, text=True, check=True).stdout.strip()
    print(f"   installed wheel tag: {tag}", flush=True)
    subprocess.run([str(venv_python), "-c", USE_COMPILED], cwd=venv_dir, check=True)


def publish_locally_and_remotely():
    """The whole job: local and remote compiled wheels, both published, both installed and used."""
    shutil.rmtree(WORK / "index", ignore_errors=True)  # a fresh index takes the same version again
    (WORK / "server" / "logs").mkdir(parents=True, exist_ok=True)
    with contextlib.ExitStack() as started:
        index = started.enter_context(PackageIndex(WORK / "index" / "packages"))
        print(f"== package index (pypiserver) on {index.url}", flush=True)
        command = [str(SERVER_SCRIPT)] if SERVER_SCRIPT.exists() else None
        server = started.enter_context(
            ServerProcess(WORK / "server", env=server_env(**index.twine_env()), command=command))
        print(f"== build server ({(command or [sys.executable])[0]}) on {server.url}, "
              f"working directory {server.cwd}", flush=True)
        # `twine upload` of the local wheel names no index: its environment points it here.
        os.environ.update(index.twine_env())

        command = publish_command(server.url)
        print(f"== {' '.join(command)}", flush=True)
        # The summary is one JSON document on standard output; the build's progress goes to
        # standard error, which stays on the console.
        run = subprocess.run(command, cwd=WORK, stdout=subprocess.PIPE, text=True)
        outcome = json.loads(run.stdout) if run.stdout.strip() else {}
        wheel_paths = outcome.get("wheels", [])
        print(f"== exit status {run.returncode}; local wheels: {wheel_paths}; "
              f"servers: {outcome.get('servers')}; uploads: {outcome.get('uploads')}", flush=True)
        if run.returncode != 0:
            raise SystemExit(f"tarnel-build publish failed (exit status {run.returncode})\n"
                             f"{server.output()[-3000:]}")
        print("== what the build server printed while it built and published:")
        for line in server.output().splitlines():
            # twine's progress display leaves terminal codes before the next line on the console.
            for prefix in ("开始构建", "上传成功"):
                if prefix in line:
                    print(f"   {line[line.index(prefix):]}")

        served = index.served_files("demopkg")
        print(f"== the index serves: {served}", flush=True)
        remote_dist = server.work_dir / ("demopkg" + VERSION.replace(".", "")) / "demopkg" / "dist" / "demopkg"
        missing = {Path(path).name for path in [*wheel_paths, *remote_dist.iterdir()]} - set(served)
        if missing:
            raise SystemExit(f"not published: {sorted(missing)}")
        if len(served) < 2:
            print("   (the local and the remote wheel have the same name without a second interpreter)")
        for wheel_name in served:
            install_and_use(index, wheel_name)
    print("== package index and build server stopped", flush=True)


def main():
    prepare_work_dir()
    compiled = compile_package()
    show_tree(compiled)
    use_compiled_package(compiled)
    publish_locally_and_remotely()


if __name__ == "__main__":
    main()
