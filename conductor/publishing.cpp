// Publishing: each wheel goes to the package index with `twine upload`, after the pipeline built it.
//
// The one upload of the package: the conductor's _upload_pypi and _upload_wheels, the command
// line's publish and the build server's upload all come here, so a wheel is judged the same
// way wherever it is published.
#include "conductor/conductor.hpp"

#include "common/messages.hpp"
#include "conductor/index_lookup.hpp"

namespace tarnel::conductor {

namespace {

// Where twine's own output goes: this process's standard output as it stands now (the
// command line's --json turns it to standard error, so that the JSON document stays alone);
// the inherited descriptor when sys.stdout has none (a captured console).
py::object twine_output() {
    py::object console = py::module_::import("sys").attr("stdout");
    try {
        console.attr("flush")();
        return console.attr("fileno")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// `twine upload <wheel>`, without a shell: a path with blanks or shell characters is one
// argument as it is. The index and the login come from twine's configuration and environment.
StepOutcome run_twine(const ModuleGlobals& globals, const py::str& path) {
    StepOutcome outcome;
    outcome.subject = path;
    py::list command;
    command.append("twine");
    command.append("upload");
    command.append(path);
    try {
        py::object finished = py::module_::import("subprocess").attr("run")(command, py::arg("stdout") = twine_output());
        py::object status = finished.attr("returncode");
        outcome.ok = status.equal(py::int_(0));
        if (outcome.ok) globals["print"](py::str(messages::kUploaded) + path);
        else outcome.detail = py::str("twine upload exited with status {}").format(status);
    } catch (py::error_already_set& error) {
        // twine missing from PATH, for one: this upload failed, the next is still tried.
        if (!error.matches(PyExc_Exception)) throw;
        outcome.detail = py::str("{}: {}").format(py::type::of(error.value()).attr("__name__"), error.value());
    }
    return outcome;
}

}  // namespace

std::vector<StepOutcome> publish_wheels(const ModuleGlobals& globals, const py::object& wheel_paths) {
    std::vector<StepOutcome> outcomes;
    for (py::handle wheel_path : wheel_paths) {
        py::str path(wheel_path);
        IndexLookup listed = look_up_on_index(path);
        py::object own = py::none();
        if (listed.state == IndexLookup::State::Present) {
            try {
                own = file_sha256(path);
            } catch (py::error_already_set& error) {
                // A wheel that cannot be read: twine says so, as for any upload.
                if (!error.matches(PyExc_OSError)) throw;
            }
        }
        if (own.is_none()) {
            outcomes.push_back(run_twine(globals, path));
            continue;
        }
        StepOutcome outcome;
        outcome.subject = path;
        if (own.equal(listed.sha256)) {
            outcome.ok = true;
            globals["print"](py::str("already published, the index has the same file (sha256 {}): {}").format(own, path));
        } else {
            py::object file_name = globals["os"].attr("path").attr("basename")(path);
            outcome.detail = py::str("the index already has {} with sha256 {}, this wheel's sha256 is {}: not uploaded")
                                 .format(file_name, listed.sha256, own);
            globals["print"](py::str("{}: {}").format(path, outcome.detail));
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

py::list upload_wheels(const ModuleGlobals& globals, const py::object& wheel_paths) {
    py::list not_published;
    for (const StepOutcome& outcome : publish_wheels(globals, wheel_paths))
        if (!outcome.ok) not_published.append(outcome.subject);
    return not_published;
}

void upload_pypi(const ModuleGlobals& globals, const py::object& wheel_paths) {
    publish_wheels(globals, wheel_paths);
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
