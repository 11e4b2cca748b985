// Build children confined to their own job: bubblewrap for the view of the system, a memory
// limit for every child.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The variable that turns the sandbox on ("1") or off ("0", the default for local builds).
// The build server sets it for its builds at start.
inline constexpr const char* kSandboxVariable = "TARNEL_BUILD_SANDBOX";
// The memory limit of each build child in bytes, with an optional K, M or G suffix; 0 turns
// it off.
inline constexpr const char* kMemoryVariable = "TARNEL_BUILD_MEMORY";

// How a build's children are confined, read once per build from the environment.
struct Confinement {
    bool sandbox = false;
    py::object bwrap = py::none();         // the bubblewrap program, when `sandbox`
    py::object memory_limit = py::none();  // bytes (int), or None for no limit
    py::object prlimit = py::none();       // the program that sets it, or None where there is none
};

// Reads kSandboxVariable and kMemoryVariable. A malformed value raises ValueError naming the
// variable; a sandbox asked for where bubblewrap is missing raises RuntimeError saying how to
// install it. Both before anything of the build is made.
Confinement read_confinement();

// `command` (a child interpreter's command line) as it must run: below the memory limit and,
// with the sandbox on, inside a bubblewrap sandbox that sees the system and the interpreter
// read-only, `job_dir` (its working directory) as the only writable place, each of
// `read_only_files` at its own path, a private /tmp, no network, its own PID namespace and an
// environment of a few fixed variables (no secrets, no home directory).
py::list confined_command(const Confinement& confinement, const py::list& command,
                          const py::object& job_dir, const py::list& read_only_files = py::list());

// The error message of a child that failed for want of memory under the limit, judged from the
// end of its output file `output_path`; None when the limit is off or its output says nothing
// of the kind.
py::object memory_limit_message(const Confinement& confinement, const py::object& output_path);

// A one-line diagnosis of why bubblewrap cannot make a sandbox here, or None when it can: the
// server checks this once at start, so a host without user namespaces fails loudly then and
// not in the middle of a client's build.
py::object sandbox_unusable(const py::object& bwrap);

// The bubblewrap program on PATH, or None.
py::object find_bwrap();

}  // namespace tarnel
