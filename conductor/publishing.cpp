// Publishing: each wheel goes to the package index with `twine upload`, after the pipeline built it.
#include "conductor/conductor.hpp"

#include "common/messages.hpp"

namespace tarnel::conductor {

// The index and the login come from twine's own configuration and environment
// (TWINE_REPOSITORY_URL, ...). A failed upload is reported by twine on the console
// and the next wheel is still tried.
py::list upload_wheels(const ModuleGlobals& globals, const py::object& wheel_paths) {
    py::object system = globals["os"].attr("system");
    // Quoted for the shell: a path with blanks or metacharacters stays one argument.
    py::object quote = py::module_::import("shlex").attr("quote");
    py::list not_published;
    for (py::handle wheel_path : wheel_paths) {
        py::str path(wheel_path);
        py::object status = system(py::str("twine upload ") + quote(path));
        if (status.equal(py::int_(0))) {
            globals["print"](py::str(messages::kUploaded) + path);
        } else {
            not_published.append(path);
        }
    }
    return not_published;
}

void upload_pypi(const ModuleGlobals& globals, const py::object& wheel_paths) {
    upload_wheels(globals, wheel_paths);
}

py::object build_wheel_pypi(const py::object& self, const py::object& config) {
    py::object wheel_paths = self.attr("_build_wheel")(config);
    self.attr("_upload_pypi")(wheel_paths);
    return wheel_paths;
}

py::tuple build_ext_wheel_pypi(const py::object& self, const py::object& config) {
    py::object result = self.attr("_build_ext_wheel")(config, true);
    // Unpacks into two names, with the interpreter's messages for any other length.
    py::tuple items(result);
    if (items.size() < 2)
        raise(PyExc_ValueError,
              py::str("not enough values to unpack (expected 2, got {})").format(items.size()));
    if (items.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    py::object wheel_paths = items[0];
    py::object failures = items[1];
    self.attr("_upload_pypi")(wheel_paths);
    return py::make_tuple(wheel_paths, failures);
}

void build_ext_wheel_pypi_fastapi(const py::object& self, const py::object& config) {
    self.attr("_build_ext_wheel_pypi")(config);
}

}  // namespace tarnel::conductor
