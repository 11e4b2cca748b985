// Whether the server's builds run in the sandbox, checked and announced at start.
#include "farmserver/build_isolation.hpp"

#include "common/python_idioms.hpp"
#include "common/sandbox.hpp"

namespace tarnel {

// Returns None when the sandbox can be used, otherwise the reason as a str.
py::object sandbox_refusal() {
    py::object bwrap = find_bwrap();
    if (bwrap.is_none())
        return py::str("bubblewrap (bwrap) is not installed, and every build on this server runs in its "
                       "sandbox: install it (Debian and Ubuntu: apt-get install bubblewrap), or start the "
                       "server with --no-sandbox to build without one");
    py::object unusable = sandbox_unusable(bwrap);
    // A None from sandbox_unusable means bwrap works, and it passes on unchanged as "no refusal".
    if (unusable.is_none()) return unusable;
    return py::str(unusable) + py::str("; start the server with --no-sandbox to build without one");
}

void prepare_build_isolation(bool sandbox) {
    if (sandbox) {
        py::object refusal = sandbox_refusal();
        // The RuntimeError carries the reason, and the server stops before it listens.
        if (!refusal.is_none()) raise(PyExc_RuntimeError, refusal);
    }
    // The variable is set in both modes ("1" or "0"), so a value inherited from the environment
    // never outlives this server's choice.
    py::module_::import("os").attr("environ")[kSandboxVariable] = sandbox ? "1" : "0";
    // Its result is not kept here; announce_build_isolation reads the confinement again.
    read_confinement();
}

void announce_build_isolation(const ServerSettings& settings) {
    const Confinement confinement = read_confinement();
    // A missing memory limit is shown as "none", otherwise as a number of bytes.
    py::object memory = confinement.memory_limit.is_none()
                            ? py::object(py::str("none"))
                            : py::object(py::str("{} bytes").format(confinement.memory_limit));
    py::str limits = py::str("time limit {:g} s per build, memory limit {} per build child")
                         .format(settings.build_timeout, memory);
    if (settings.sandbox) {
        py::print(py::str("tarnel-build-api: builds run in a sandbox (bubblewrap); ") + limits,
                  py::arg("flush") = true);
        return;
    }
    // Without the sandbox, the warning goes to stderr, flushed, after the plain announcement.
    py::print(py::str("tarnel-build-api: builds run without a sandbox; ") + limits, py::arg("flush") = true);
    py::print("WARNING: --no-sandbox: the builds of uploads run without a sandbox and can read every file "
              "this server's user can read. Install bubblewrap and start the server without --no-sandbox.",
              py::arg("file") = py::module_::import("sys").attr("stderr"), py::arg("flush") = true);
}

}  // namespace tarnel
