"""Writing small source trees and reading built ones back, for the build tests."""
import sys
from pathlib import Path


def started_line(source, python=sys.executable):
    """The console line that announces a module build."""
    return f"开始构建 ext {source}，解析器：{python} ......"


def write(path, text=""):
    """Writes `text` (UTF-8) to `path`, creating its directories; returns the path."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def tree_files(root):
    """The relative paths of every file below `root`, sorted."""
    root = Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def snapshot(root):
    """Every file below `root` by its relative path, with its bytes."""
    root = Path(root)
    return {rel: (root / rel).read_bytes() for rel in tree_files(root)}
