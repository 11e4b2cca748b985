// Protected mode: while the built-in key is in use, only clients on this machine are served.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Ends the request with status 403 and a message saying how to set an own key, unless its
// client connects from a loopback address. Called only while protected mode is in force: the
// built-in key is in every copy of this software, so with it anyone on the network could
// upload, build and publish under the server's index login.
void refuse_unless_loopback_client(const py::object& request);

// The start-up lines: which key is in use (built-in or from TARNEL_BUILD_KEY, never the key
// itself) and whether protected mode is on; a warning line when it was turned off while the
// built-in key is in use.
void announce_key_and_protection(bool builtin_key, bool protected_mode);

}  // namespace tarnel
