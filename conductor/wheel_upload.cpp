// The command line's uploads: `twine upload <wheel>` without a shell, each judged by twine's own exit status.
#include "conductor/command_line.hpp"

namespace tarnel::conductor {

// The index and the login come from twine's environment or ~/.pypirc, as for every upload here.
// Without a shell, a path with blanks or shell characters is one argument as it is.
std::vector<StepOutcome> upload_wheels(const ModuleGlobals& g, const std::vector<BuildOutcome>& builds) {
    py::module_ subprocess = py::module_::import("subprocess");
    // twine writes to this process's standard output as it stands now, which --json turns to
    // standard error so that the JSON document stays alone on standard output.
    py::object console = py::module_::import("sys").attr("stdout");
    std::vector<StepOutcome> outcomes;
    for (const BuildOutcome& build : builds) {
        if (build.wheel.is_none()) continue;
        StepOutcome outcome;
        outcome.subject = build.wheel;
        py::list command;
        command.append("twine");
        command.append("upload");
        command.append(build.wheel);
        try {
            console.attr("flush")();
            py::object finished = subprocess.attr("run")(command, py::arg("stdout") = console.attr("fileno")());
            py::object status = finished.attr("returncode");
            outcome.ok = status.equal(py::int_(0));
            if (outcome.ok) g["print"](py::str("上传成功：") + py::str(build.wheel));
            else outcome.detail = py::str("twine upload exited with status {}").format(status);
        } catch (py::error_already_set& error) {
            // twine missing from PATH, for one: this upload failed, the next is still tried.
            if (!error.matches(PyExc_Exception)) throw;
            outcome.detail = error_text(error);
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

}  // namespace tarnel::conductor
