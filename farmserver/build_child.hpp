// A build in a child process: started with multiprocessing's spawn context, its outcome sent back on a pipe.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds the picklable class `_BuildJob` that the child unpickles and calls.
void register_build_job(py::module_& m);

// A started build child and the read end of the pipe it reports on.
struct BuildChild {
    py::object process;
    py::object reader;
};

// Starts the child that removes the earlier outputs in `package_dir` and runs
// `build_class.build_ext_wheel_pypi_fastapi(config)` of the module `module_name`.
BuildChild start_build_child(const std::string& module_name, const py::object& package_dir,
                             const py::object& config);

// A callable for a worker thread: blocks until the child has reported and ended, then returns
// its outcome ({"not_published": [...]} or {"error": type, "message": text}), or None when
// it ended without reporting (killed, crashed). A child that has not reported within
// `time_limit` seconds is killed with everything it started: {"time_limit": time_limit}.
py::object child_waiter(const BuildChild& child, double time_limit);

// Terminates the child and everything it started (its own process group), if it still runs.
void terminate_build_child(const py::object& process);

}  // namespace tarnel
