// The pieces of module conductor that its source files share.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"

namespace tarnel::conductor {

namespace py = pybind11;

// Sets build_cython_wheel, build_cython_extensions and send_app from the sibling
// modules pkgforge, cycompile and pushclient of the module's own package.
void import_siblings(py::module_& m);

// func(**named), and func(**named, **spread) with the interpreter's own checks and
// messages for a spread that is not a mapping or repeats a keyword of `named`.
py::object call_with_keywords(const py::object& func, const py::dict& named);
py::object call_with_keywords(const py::object& func, const py::dict& named,
                              const py::object& spread);

// TarnelConductor._build_config(): the blank, documented configuration form.
py::dict build_config();

// The plain and compiled pipelines.
py::list build_wheel(const ModuleGlobals& globals, const py::object& self, const py::object& config);
py::tuple build_ext_wheel(const ModuleGlobals& globals, const py::object& self,
                          const py::object& config, const py::object& fast);

// The copy of the sources kept under target_path/lib/name/name-version.
void save_lib(const ModuleGlobals& globals, const py::object& sources, const py::object& target_path,
              const py::object& name, const py::object& version);

// The outcome of one remote server or one upload: ok, or what went wrong.
struct StepOutcome {
    py::object subject;  // server address or wheel path
    bool ok = false;
    py::object detail = py::none();
    py::object log_tail = py::none();  // a failed remote build's last log lines
};

// Publishing, one wheel after another: a wheel whose file name the index already serves with
// the same sha256 counts as published (a line says so); under another sha256 it fails with
// both digests; otherwise `twine upload <wheel>` runs without a shell and its exit status
// decides. The pipelines are followed by it. upload_wheels returns the paths of the wheels
// that were not published, in their order.
std::vector<StepOutcome> publish_wheels(const ModuleGlobals& globals, const py::object& wheel_paths);
py::list upload_wheels(const ModuleGlobals& globals, const py::object& wheel_paths);
void upload_pypi(const ModuleGlobals& globals, const py::object& wheel_paths);
py::object build_wheel_pypi(const py::object& self, const py::object& config);
py::tuple build_ext_wheel_pypi(const py::object& self, const py::object& config);
void build_ext_wheel_pypi_fastapi(const py::object& self, const py::object& config);

// Adds the class TarnelConductor, whose methods wrap the functions above.
void register_conductor_class(py::module_& m);

}  // namespace tarnel::conductor
