// The JSON text of the three request payloads, keys in the protocol's order.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// json.dumps of the chunk payload {"pack_name", "dir_path", "file_id", "offset",
// "chunk": base64 of `chunk`, "total"} (and "upload_id" last when it is not None), byte for byte, with the chunk's base64
// written natively straight into the text (it needs no JSON escaping).
std::string chunk_plaintext(const py::object& pack_name, const py::object& dir_path,
                            const py::object& file_id, const py::object& offset,
                            const py::object& chunk, const py::object& total, const py::object& upload_id);

// json.dumps(payload).encode() for the small payloads (merge and build): `fields` in order,
// then "upload_id" when it is not None.
py::bytes payload_plaintext(std::initializer_list<std::pair<const char*, py::object>> fields,
                            const py::object& upload_id);

}  // namespace tarnel
