// Asks the package index whether it already serves a wheel's file name, and under which sha256.
#pragma once

#include <optional>
#include <tuple>

#include <pybind11/pybind11.h>

namespace tarnel::conductor {

namespace py = pybind11;

struct IndexLookup {
    enum class State {
        Unknown,  // the index could not be asked (or found): upload as always
        Absent,   // the index answered and serves no file of that name
        Present,  // it serves one, with `sha256`
    };
    State state;
    py::object sha256;  // lower-case hex digits when Present
};

// The simple API's answer for the wheel's file name. The pages are looked for under
// TARNEL_BUILD_INDEX_URL, else beside twine's upload address (TWINE_REPOSITORY_URL or
// ~/.pypirc). Never raises for an index that is down, slow or of another kind.
IndexLookup look_up_on_index(const py::object& wheel_path);

// The sha256 of a file's bytes, as lower-case hex digits.
py::str file_sha256(const py::object& path);

}  // namespace tarnel::conductor
