"""A stand-in for a CPython of any version: a small shell script that answers the questions the
tools ask an interpreter the way that version answers them."""
import json
import shlex
import textwrap


def fake_python(directory, version_line, build_script="exit 1", calls_log=None, free_threaded=False):
    """An interpreter stand-in for the version `version_line` names: answers `--version` with
    that line and the probe `-I -m sysconfig` with the head of the listing CPython prints
    (no version line when `version_line` names none), and runs `build_script` for anything
    else (the build frontend's place). Like CPython, it refuses the -P option before 3.11 (status
    2, the usage text on stderr, nothing run) and otherwise takes it. With `calls_log`, every
    call first appends its arguments to that file, one call a line. `free_threaded` answers as
    a free-threaded build does (ABIFLAGS "t", Py_GIL_DISABLED "1")."""
    words = version_line.split()
    minor = int(words[1].split(".")[1]) if len(words) > 1 else 13
    listing = 'Platform: "linux-x86_64"\n'
    if len(words) > 1:
        listing += 'Python version: "{}"\n'.format(".".join(words[1].split(".")[:2]))
    if free_threaded:
        listing += '\nVariables:\n\tABIFLAGS = "t"\n\tPy_GIL_DISABLED = "1"\n'
    record = f'echo "$*" >> {shlex.quote(str(calls_log))}\n' if calls_log else ""
    path = directory / "fake-python"
    path.write_text("#!/bin/sh\n" + record + textwrap.dedent(f"""\
        if [ "$1" = "-P" ]; then
            if [ {minor} -lt 11 ]; then
                echo "Unknown option: -P" >&2
                echo "usage: $0 [option] ... [-c cmd | -m mod | file | -] [arg] ..." >&2
                echo "Try \\`python -h' for more information." >&2
                exit 2
            fi
            shift
        fi
        if [ "$1" = "--version" ]; then
            printf '%s\\n' {json.dumps(version_line)}
            exit 0
        fi
        if [ "$1" = "-I" ] && [ "$3" = "sysconfig" ]; then
            printf '%b' {json.dumps(listing)}
            exit 0
        fi
        """) + build_script + "\n")
    path.chmod(0o755)
    return str(path)
