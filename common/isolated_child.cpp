// Child interpreters that never import from their working directory or their script's directory.
#include "common/isolated_child.hpp"

#include "common/interpreter_facts.hpp"
#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

constexpr const char* kSafePathFlag = "-P";

}  // namespace

py::list isolated_python_command(const py::object& python) {
    // The interpreter's one probe runs with -P: before 3.11 the flag is unknown, and such an
    // interpreter exits with status 2 without running anything.
    py::dict facts = interpreter_facts(python);
    py::object status = facts["returncode"];
    if (!status.equal(py::int_(0))) {
        py::str message = py::str(
            "interpreter {!r} does not support -P (Python 3.11 or newer is needed): build children "
            "must not import modules from their working directory. Its answer (exit code {}): {!r}").format(python, status, facts["answer"]);
        raise(PyExc_RuntimeError, message);
    }
    py::list command;
    command.append(python);
    command.append(kSafePathFlag);
    return command;
}

py::dict isolated_child_environ() {
    py::dict environ(py::module_::import("os").attr("environ"));
    environ["PYTHONSAFEPATH"] = "1";
    return environ;
}

}  // namespace tarnel
