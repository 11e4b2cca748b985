// Child interpreters that never import from their working directory or their script's directory.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// [python, "-P"]: the start of a child's command line. The scratch directory that a child
// runs in holds the package being built, so with that directory (or the setup script's,
// the same one) on the module search path, a package named like a module that the build
// imports (build, pip, setuptools, json...) would run instead of it. -P (CPython 3.11+)
// leaves both off. An interpreter that refuses -P raises RuntimeError, naming it and what
// it answered, before any child runs; one that names no program raises as subprocess.run does.
py::list isolated_python_command(const py::object& python);

// A copy of os.environ with PYTHONSAFEPATH=1: -P for every Python that the child starts in
// turn (the build frontend runs `python -m pip` in the same directory, without -P).
py::dict isolated_child_environ();

}  // namespace tarnel
