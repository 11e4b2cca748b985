// The file reads, digests and error test that the module cache's key, store and trimming share.
#pragma once

#include <pybind11/pybind11.h>

#include "common/text_files.hpp"

namespace tarnel::module_cache_io {

namespace py = pybind11;

// Entries are written under this prefix and renamed into place; trimming removes the ones a
// process left when it died while writing.
inline constexpr const char* kTemporaryPrefix = ".tmp-";

// The cache only ever saves time: an entry that vanished or cannot be written is passed over
// on an OSError, and every other error goes on.
inline bool is_os_error(const py::error_already_set& error) { return error.matches(PyExc_OSError); }

inline py::str sha256_hex(const py::object& data) {
    return py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")();
}

inline py::bytes read_bytes(const py::object& path) {
    auto builtins = py::module_::import("builtins");
    return with_open_file(builtins.attr("open")(path, "rb"),
                          [](const py::object& f) { return py::bytes(f.attr("read")()); });
}

}  // namespace tarnel::module_cache_io
