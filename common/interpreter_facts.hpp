// One probe per target interpreter: the facts every build step asks of it, asked once.
#pragma once

#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// What `python -P -I -m sysconfig` answers, parsed: a dict with
//   "returncode", "answer" (its output, for an error message), "listing" (standard output as
//   bytes: the whole configuration, which the module cache key digests),
//   "platform" (sysconfig.get_platform(): "linux-x86_64"), "processor" ("x86_64"),
//   "version" ("3.13"), "nodot" ("313"), "abi" ("cp313", "cp313t"), "free_threaded" (a bool),
//   "ext_suffix", "soabi",
//   "purelib", "platlib" (None where the interpreter did not say).
// -P doubles as the isolation check: an interpreter before 3.11 refuses it (exit 2).
// A successful answer is kept for the process, keyed by the interpreter's resolved file and
// its identity on disk (and its venv's pyvenv.cfg), so a replaced interpreter is asked again.
py::dict interpreter_facts(const py::object& python);

// (major, minor) of the probe's "version" ("3.13"), or nullopt where it said none that reads so.
std::optional<std::pair<int, int>> language_version(const py::dict& facts);

}  // namespace tarnel
