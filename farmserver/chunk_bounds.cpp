// The chunk endpoint's bounds on file sizes and chunk positions.
#include "farmserver/chunk_bounds.hpp"

#include "farmserver/refusals.hpp"

namespace tarnel {

namespace {

// A byte count or position: an int, zero or more. JSON true/false arrive as bool, a subclass of
// int, and are not one.
bool is_byte_count(const py::object& value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) && value >= py::int_(0);
}

}  // namespace

void check_chunk_bounds(const py::object& offset, const py::object& chunk, const py::object& total,
                        const py::int_& max_file_size) {
    if (!is_byte_count(total)) refuse_request("total must be a non-negative integer");
    if (total > max_file_size) {
        py::str reason = py::str("total exceeds this server's largest file of {} bytes").format(max_file_size);
        refuse_request(reason.cast<std::string>(), "REQUEST_ENTITY_TOO_LARGE");
    }
    if (!is_byte_count(offset)) refuse_request("offset must be a non-negative integer");
    py::int_ start = py::reinterpret_borrow<py::int_>(offset);
    if (start + py::int_(py::len(chunk)) > total) refuse_request("chunk ends beyond total");
}

}  // namespace tarnel
