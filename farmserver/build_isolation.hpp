// Whether the server's builds run in the sandbox, checked and announced at start.
#pragma once

#include <pybind11/pybind11.h>

#include "farmserver/server_settings.hpp"

namespace tarnel {

namespace py = pybind11;

// Why this machine cannot run the server's builds in a sandbox (bubblewrap missing or unable
// to make one), saying how to mend it, or None when it can.
py::object sandbox_refusal();

// Tells every build child of this process (the builds inherit the environment) whether to
// run in the sandbox, and checks the memory limit of build children. Raises RuntimeError with
// sandbox_refusal's line when the sandbox is asked for and cannot be made, ValueError for a
// malformed limit: before the server listens.
void prepare_build_isolation(bool sandbox);

// The start-up lines: sandbox on or off (a warning when off), the time limit per build and
// the memory limit per build child.
void announce_build_isolation(const ServerSettings& settings);

}  // namespace tarnel
