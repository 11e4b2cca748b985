"""The source-tree listing: which directories get keys and which files are listed."""
import os
import socket

import pytest

from tarnel_build import cycompile

SKIPS = {"skip_dir": ["__pycache__"], "skip_file": ["setup.py"]}


def make_tree(root, entries):
    """Creates files (paths without a trailing slash) and directories (with one) below root."""
    root.mkdir(parents=True, exist_ok=True)
    for entry in entries:
        path = root / entry
        if entry.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("x = 1\n")


def as_sets(listing):
    return {key: sorted(files) for key, files in listing.items()}


def j(*parts):
    return os.path.join(*parts)


LISTING_CASES = [
    pytest.param(["x/"], {}, {"x": []}, id="empty-root"),
    pytest.param(
        ["pkg/a.py", "pkg/setup.py", "pkg/__pycache__/a.cpython-313.pyc", "pkg/sub/b.py"],
        SKIPS,
        {"pkg": ["a.py"], j("pkg", "sub"): ["b.py"]},
        id="skip-lists",
    ),
    pytest.param(
        ["pkg/setup.py", "pkg/sub/setup.py", "pkg/sub/deep/setup.py", "pkg/sub/deep/c.py"],
        SKIPS,
        {"pkg": [], j("pkg", "sub"): [], j("pkg", "sub", "deep"): ["c.py"]},
        id="setup-py-dropped-at-every-depth",
    ),
    pytest.param(
        ["pkg/only/__pycache__/x.pyc"],
        SKIPS,
        {"pkg": [], j("pkg", "only"): []},
        id="directory-holding-only-skipped-directory",
    ),
    pytest.param(
        ["pkg/__pycache__", "pkg/setup.py/inside.py"],
        SKIPS,
        {"pkg": ["__pycache__"], j("pkg", "setup.py"): ["inside.py"]},
        id="skip-set-matches-only-its-kind",
    ),
    pytest.param(
        ["pkg/SETUP.PY", "pkg/__PYCACHE__/y.pyc"],
        SKIPS,
        {"pkg": ["SETUP.PY"], j("pkg", "__PYCACHE__"): ["y.pyc"]},
        id="case-sensitive-names",
    ),
    pytest.param(
        ["pkg/a.py", "pkg/b.py", "pkg/sub/c.py"],
        {"skip_dir": ("sub",), "skip_file": (n for n in ["b.py"])},
        {"pkg": ["a.py"]},
        id="any-iterable-as-skip-list",
    ),
    pytest.param(
        ["pkg/__pycache__/a.pyc", "pkg/setup.py"],
        {"skip_dir": [], "skip_file": None},
        {"pkg": ["setup.py"], j("pkg", "__pycache__"): ["a.pyc"]},
        id="false-skip-arguments-skip-nothing",
    ),
]


@pytest.mark.parametrize("entries, kwargs, expected", LISTING_CASES)
def test_listing_cases(tmp_path, entries, kwargs, expected):
    make_tree(tmp_path, entries)
    root = entries[0].split("/")[0]
    assert as_sets(cycompile._path_file_dict(str(tmp_path / root), **kwargs)) == expected


@pytest.mark.parametrize("form", ["pkg", "./pkg", "pkg/", "pkg" + os.sep + os.sep, "absolute"])
def test_root_key_does_not_depend_on_the_path_form(tmp_path, monkeypatch, form):
    make_tree(tmp_path, ["pkg/a.py", "pkg/sub/b.py"])
    monkeypatch.chdir(tmp_path)
    obj = str(tmp_path / "pkg") if form == "absolute" else form
    assert as_sets(cycompile._path_file_dict(obj)) == {"pkg": ["a.py"], j("pkg", "sub"): ["b.py"]}


def test_key_order_is_reverse_listing_order_depth_first(tmp_path):
    make_tree(tmp_path, ["r/a/x/", "r/b/", "r/c/", "r/a/x/deep.py"])
    listed = [n for n in os.listdir(tmp_path / "r") if os.path.isdir(tmp_path / "r" / n)]
    expected = ["r"]
    for name in reversed(listed):
        expected.append(j("r", name))
        if name == "a":
            expected.append(j("r", "a", "x"))
    assert list(cycompile._path_file_dict(str(tmp_path / "r"))) == expected


def test_file_lists_keep_listdir_order(tmp_path):
    make_tree(tmp_path, [f"r/f{i}.txt" for i in range(30)] + ["r/d/"])
    expected = [n for n in os.listdir(tmp_path / "r") if n != "d"]
    assert cycompile._path_file_dict(str(tmp_path / "r"))["r"] == expected


def test_links_and_special_entries(tmp_path):
    make_tree(tmp_path, ["outside/o.py", "r/real.py", "r/a/", "r/b/"])
    r = tmp_path / "r"
    (r / "file_link.py").symlink_to(r / "real.py")
    (r / "broken").symlink_to(tmp_path / "missing")
    (r / "to_outside").symlink_to(tmp_path / "outside")
    (r / "a" / "up").symlink_to(r)  # back to the root
    (r / "a" / "parent").symlink_to(tmp_path)  # above the root
    (r / "a" / "to_b").symlink_to(r / "b")  # a sibling: followed once ...
    (r / "b" / "to_a").symlink_to(r / "a")  # ... but not back again
    sock = socket.socket(socket.AF_UNIX)
    try:
        sock.bind(str(r / "sock"))
        listing = as_sets(cycompile._path_file_dict(str(r)))
    finally:
        sock.close()
    assert listing == {
        "r": ["file_link.py", "real.py"],
        j("r", "to_outside"): ["o.py"],
        j("r", "a"): [],
        j("r", "a", "to_b"): [],
        j("r", "b"): [],
        j("r", "b", "to_a"): [],
    }


def test_undecodable_file_names(tmp_path):
    if os.name != "posix":
        pytest.skip("byte file names are a POSIX matter")
    root = tmp_path / "r"
    root.mkdir()
    raw = os.fsencode(str(root)) + b"/caf\xe9.py"
    with open(raw, "w"):
        pass
    assert cycompile._path_file_dict(str(root)) == {"r": [os.fsdecode(b"caf\xe9.py")]}


def test_file_system_root_has_the_empty_key():
    top = os.listdir("/")
    listing = cycompile._path_file_dict("/", skip_dir=top)
    assert list(listing) == [""]
    assert sorted(listing[""]) == sorted(n for n in top if os.path.isfile(os.path.join("/", n)))


@pytest.mark.parametrize(
    "make, error",
    [(lambda p: p / "missing", FileNotFoundError), (lambda p: p / "afile", NotADirectoryError)],
    ids=["missing", "file"],
)
def test_bad_root_raises(tmp_path, make, error):
    (tmp_path / "afile").write_text("")
    with pytest.raises(error):
        cycompile._path_file_dict(str(make(tmp_path)))
