// Choosing the interpreter of a stable-ABI build among those named.
#include "conductor/abi3_choice.hpp"

namespace tarnel::conductor {

std::optional<py::object> choose_abi3_interpreter(const std::vector<py::object>& pythons,
                                                  const abi3::Choice& choice, std::string& reason) {
    std::optional<py::object> chosen;
    int chosen_minor = 0;
    reason.clear();
    for (const py::object& python : pythons) {
        abi3::Interpreter interpreter = abi3::probe(python);
        // Each unfit interpreter appends its reason, joined by "; ", so with none chosen the
        // reason covers all.
        if (auto unfit = abi3::unfit(python, interpreter, choice)) {
            reason += (reason.empty() ? "" : "; ") + *unfit;
            continue;
        }
        // Strict less-than keeps the first named among equal minors: minors 11, 9, 9 choose the
        // second.
        if (!chosen || interpreter.minor < chosen_minor) {
            chosen = python;
            chosen_minor = interpreter.minor;
        }
    }
    // Reasons are dropped once any interpreter fits.
    if (chosen) reason.clear();
    return chosen;
}

}  // namespace tarnel::conductor
