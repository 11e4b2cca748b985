// Where the builds of a package write their logs, named in one place for the builds that write
// them and for those that read them back (the command line's report, the server's answer).
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The kinds of build that keep a log: compiling modules and packing the wheel.
inline constexpr const char* kExtLogKind = "ext";
inline constexpr const char* kWheelLogKind = "wheel";

// `logs_dir`/build_output_<kind>_<name>.log, the log of every `kind` build of package `name`.
py::object build_log_path(const py::object& logs_dir, const char* kind, const py::object& name);

// `logs` below the current directory: builds log below the directory they are started from.
py::object current_logs_dir();

}  // namespace tarnel
