// The chunk endpoint's bounds on file sizes and chunk positions.
#include "farmserver/chunk_bounds.hpp"

#include "farmserver/request_paths.hpp"

namespace tarnel {

namespace {

constexpr int kPayloadTooLarge = 413;

}  // namespace

void check_chunk_bounds(const py::object& offset, const py::object& chunk, const py::object& total,
                        const py::int_& max_file_size) {
    // JSON true/false arrive as bool, a subclass of int: not a size.
    if (!PyLong_Check(total.ptr()) || PyBool_Check(total.ptr()) || total < py::int_(0))
        refuse_request("total must be a non-negative integer");
    if (total > max_file_size) {
        py::str reason = py::str("total exceeds this server's largest file of {} bytes").format(max_file_size);
        refuse_request(reason.cast<std::string>(), kPayloadTooLarge);
    }
    py::int_ start = chunk_offset(offset);
    if (start + py::int_(py::len(chunk)) > total) refuse_request("chunk ends beyond total");
}

}  // namespace tarnel
