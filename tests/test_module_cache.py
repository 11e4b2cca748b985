"""The module cache: unchanged modules are not compiled again, anything that decides their
bytes makes them miss, and damaged or concurrent entries never reach a result."""
import contextlib
import hashlib
import importlib.machinery
import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import jinja2
import pytest

from conftest import run_python
from sample_trees import snapshot, write
from tarnel_build import cycompile

# An empty module cache per test: the cache itself is under test.
pytestmark = pytest.mark.own_build_cache

EXT_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
COMPILING = "compiling "
REUSED = "reused the cached build of "


def cache_entries(cache):
    return sorted(p for p in (Path(cache) / "modules").glob("*/*") if not p.name.startswith("."))


def entry_is_whole(path):
    data = path.read_bytes()
    header, _, body = data.partition(b"\n")
    fields = json.loads(header)
    return fields["size"] == len(body) and fields["sha256"] == hashlib.sha256(body).hexdigest()


class Builder:
    """Builds one package again and again; each call reports what its part of the log says."""

    def __init__(self, work_dir, src, name):
        self.work_dir, self.src, self.name, self.runs = work_dir, src, name, 0
        self.log_path = work_dir / "logs" / f"build_output_ext_{name}.log"

    def __call__(self, python=sys.executable):
        before = self.log_path.read_text(encoding="utf-8") if self.log_path.exists() else ""
        self.runs += 1
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            result = cycompile.build_cython_extensions(
                str(self.src), self.name, python, str(self.work_dir / f"target{self.runs}"))
        log = self.log_path.read_text(encoding="utf-8")[len(before):]
        compiled = sorted(Path(line.split("'")[1]).stem for line in log.splitlines()
                          if line.startswith(COMPILING))
        reused = sorted(Path(line.split("'")[1]).stem for line in log.splitlines()
                        if line.startswith(REUSED))
        return result, printed.getvalue(), compiled, reused


@pytest.fixture
def cached_package(work_dir):
    src = work_dir / "src" / "cachepkg"
    write(src / "__init__.py")
    write(src / "one.py", "def one():\n    return 1\n")
    write(src / "sub" / "two.py", "def two():\n    return 2\n")
    write(src / "sub" / "data.txt", "kept")
    return src


def test_unchanged_modules_come_from_the_cache(work_dir, cached_package, build_cache):
    build = Builder(work_dir, cached_package, "cachepkg")
    first, first_printed, compiled, reused = build()
    assert (compiled, reused) == (["one", "two"], [])
    assert len(cache_entries(build_cache)) == 2 and all(map(entry_is_whole, cache_entries(build_cache)))

    # The same sources elsewhere (as a build server receives them each time), a new target.
    moved = work_dir / "elsewhere" / "cachepkg"
    shutil.copytree(cached_package, moved)
    build.src = moved
    second, second_printed, compiled, reused = build()
    assert (compiled, reused) == ([], ["one", "two"])
    assert snapshot(second) == snapshot(first)
    assert second_printed == first_printed.replace(str(cached_package), str(moved))
    out = run_python(sys.executable, "-c", "import cachepkg.sub.two as t; print(t.two())",
                     env=dict(os.environ, PYTHONPATH=str(Path(second).parent)))
    assert out.strip() == "2"


def change_source(work_dir, src, monkeypatch):
    write(src / "sub" / "two.py", "def two():\n    return 22\n")
    return ["two"]


def change_template(work_dir, src, monkeypatch):
    templates = work_dir / "templates"
    templates.mkdir()
    text = (Path(cycompile._TEMPLATE_DIR) / "setup_ext_template.j2").read_text(encoding="utf-8")
    (templates / "setup_ext_template.j2").write_text(text + "\n# changed\n", encoding="utf-8")
    monkeypatch.setattr(cycompile, "_env",
                        jinja2.Environment(loader=jinja2.FileSystemLoader(str(templates))))
    return ["one", "two"]


def change_cflags(work_dir, src, monkeypatch):
    monkeypatch.setenv("CFLAGS", "-DTARNEL_CACHE_TEST=1")
    return ["one", "two"]


def change_compiler(work_dir, src, monkeypatch):
    monkeypatch.setenv("CC", "gcc -DTARNEL_CACHE_TEST=2")
    return ["one", "two"]


@pytest.mark.parametrize("change", [change_source, change_template, change_cflags, change_compiler],
                         ids=["source", "template", "CFLAGS", "CC"])
def test_a_change_that_decides_the_bytes_misses(work_dir, cached_package, monkeypatch, change):
    build = Builder(work_dir, cached_package, "cachepkg")
    build()
    rebuilt = change(work_dir, cached_package, monkeypatch)
    _, _, compiled, reused = build()
    assert compiled == rebuilt
    assert reused == sorted({"one", "two"} - set(rebuilt))
    # The changed state has its own entries now; the earlier ones are still there.
    _, _, compiled, reused = build()
    assert (compiled, reused) == ([], ["one", "two"])


def test_each_interpreter_has_its_own_entries(work_dir, cached_package, build_cache, second_python):
    build = Builder(work_dir, cached_package, "cachepkg")
    assert build()[2] == ["one", "two"]
    result, _, compiled, reused = build(second_python)
    assert (compiled, reused) == (["one", "two"], [])
    out = run_python(second_python, "-c", "import cachepkg.one as o; print(o.one())",
                     env=dict(os.environ, PYTHONPATH=str(Path(result).parent)))
    assert out.strip() == "1"
    assert len(cache_entries(build_cache)) == 4
    assert build(second_python)[3] == ["one", "two"]
    assert build()[3] == ["one", "two"]


@pytest.mark.parametrize("damage", ["flip a byte", "truncate", "header only", "garbage",
                                    "path in the file name", "another module's file name"])
def test_a_damaged_entry_is_built_again(work_dir, cached_package, build_cache, damage):
    (cached_package / "sub" / "two.py").unlink()  # one module only
    build = Builder(work_dir, cached_package, "cachepkg")
    build()
    [entry] = cache_entries(build_cache)
    data = entry.read_bytes()
    header, _, body = data.partition(b"\n")
    damaged = {
        "flip a byte": header + b"\n" + body[:-100] + bytes([body[-100] ^ 1]) + body[-99:],
        "truncate": data[: len(data) // 2],
        "header only": header + b"\n",
        "garbage": b"\x00" * 64,
    }.get(damage)
    if damaged is None:
        foreign = "../evil.so" if damage.startswith("path") else "two" + EXT_SUFFIX
        damaged = json.dumps(dict(json.loads(header), file=foreign)).encode() + b"\n" + body
    entry.write_bytes(damaged)
    result, _, compiled, reused = build()
    assert (compiled, reused) == (["one"], [])
    assert entry_is_whole(entry)
    assert sorted(snapshot(result)) == ["__init__.py", "one" + EXT_SUFFIX, "one.pyi", "sub/data.txt"]
    assert not list(work_dir.rglob("evil.so"))
    out = run_python(sys.executable, "-c", "import cachepkg.one as o; print(o.one())",
                     env=dict(os.environ, PYTHONPATH=str(Path(result).parent)))
    assert out.strip() == "1"
    assert build()[3] == ["one"]


def test_two_processes_fill_one_cache_at_once(work_dir, build_cache, tmp_path):
    src = work_dir / "src" / "duopkg"
    write(src / "__init__.py")
    for index in range(4):
        write(src / f"m{index}.py", f"def f():\n    return {index}\n")
    script = ("import sys\nfrom tarnel_build import cycompile\n"
              "cycompile.build_cython_extensions(sys.argv[1], 'duopkg', target_path=sys.argv[2])\n")
    env = dict(os.environ, TARNEL_BUILD_JOBS="2")
    children = [subprocess.Popen([sys.executable, "-c", script, str(src), str(tmp_path / f"t{i}")],
                                 cwd=work_dir, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT) for i in range(2)]
    try:
        outputs = [child.communicate(timeout=600)[0] for child in children]
    finally:
        for child in children:
            child.kill()
            child.wait()
    assert [child.returncode for child in children] == [0, 0], outputs
    entries = cache_entries(build_cache)
    assert len(entries) == 4 and all(map(entry_is_whole, entries))
    assert not [p for p in (build_cache / "modules").glob("*/.tmp-*")]
    build = Builder(work_dir, src, "duopkg")
    result, _, compiled, reused = build()
    assert (compiled, reused) == ([], ["m0", "m1", "m2", "m3"])
    assert snapshot(result) == snapshot(tmp_path / "t0" / "ext" / "duopkg")


def test_the_oldest_entries_are_evicted_first(work_dir, build_cache, tmp_path, monkeypatch):
    small = write(work_dir / "src" / "small.py", "X = 1\n")
    bigger = [write(work_dir / "src" / f"big{i}.py",
                    "".join(f"def f{j}(a, b):\n    return a * {j} + b\n" for j in range(40)))
              for i in range(2)]
    # The size of the small module's entry, measured in a cache of its own.
    monkeypatch.setenv("TARNEL_BUILD_CACHE", str(tmp_path / "measure"))
    with contextlib.redirect_stdout(io.StringIO()):
        cycompile.build_cython_extensions(str(small), "small", target_path=str(tmp_path / "m"))
    [measured] = cache_entries(tmp_path / "measure")
    small_size = measured.stat().st_size

    monkeypatch.setenv("TARNEL_BUILD_CACHE", str(build_cache))
    with contextlib.redirect_stdout(io.StringIO()):
        for index, source in enumerate(bigger):
            cycompile.build_cython_extensions(str(source), "big", target_path=str(tmp_path / "b"))
            [entry] = set(cache_entries(build_cache)) - {e for e in cache_entries(build_cache)
                                                         if e.stat().st_mtime < 1e6}
            os.utime(entry, (1000 + index, 1000 + index))  # the first is the oldest
    assert len(cache_entries(build_cache)) == 2
    oldest, newer = sorted(cache_entries(build_cache), key=lambda e: e.stat().st_mtime)

    # Room for the small entry and the newer big one, not for all three.
    monkeypatch.setenv("TARNEL_BUILD_CACHE_SIZE", str(small_size + newer.stat().st_size))
    with contextlib.redirect_stdout(io.StringIO()):
        cycompile.build_cython_extensions(str(small), "small", target_path=str(tmp_path / "s"))
    remaining = cache_entries(build_cache)
    assert newer in remaining and oldest not in remaining and len(remaining) == 2
    assert measured.read_bytes() in [e.read_bytes() for e in remaining]


@pytest.mark.parametrize("setting, where", [
    ({"TARNEL_BUILD_CACHE": None, "XDG_CACHE_HOME": "xdg"}, "xdg/tarnel_build"),
    ({"TARNEL_BUILD_CACHE": None, "XDG_CACHE_HOME": None}, "home/.cache/tarnel_build"),
    ({"TARNEL_BUILD_CACHE": "0"}, None),
])
def test_cache_location(work_dir, tmp_path, monkeypatch, setting, where):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    for variable, value in setting.items():
        if value is None:
            monkeypatch.delenv(variable, raising=False)
        else:
            monkeypatch.setenv(variable, str(tmp_path / value) if variable == "XDG_CACHE_HOME" else value)
    source = write(work_dir / "src" / "placed.py", "X = 1\n")
    with contextlib.redirect_stdout(io.StringIO()):
        cycompile.build_cython_extensions(str(source), "placed", target_path=str(tmp_path / "t"))
    made = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.glob("*/**/modules"))
    assert made == ([] if where is None else [f"{where}/modules"])


@pytest.mark.parametrize("value", ["lots", "-5", "1.5G", "G", "1T"])
def test_malformed_cache_size_builds_nothing(work_dir, monkeypatch, value, capsys):
    monkeypatch.setenv("TARNEL_BUILD_CACHE_SIZE", value)
    source = write(work_dir / "src" / "sized.py", "X = 1\n")
    target = work_dir / "target"
    with pytest.raises(ValueError, match="TARNEL_BUILD_CACHE_SIZE"):
        cycompile.build_cython_extensions(str(source), "sized", target_path=str(target))
    assert not target.exists()
    assert capsys.readouterr().out == ""
