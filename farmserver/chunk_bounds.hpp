// Where a chunk may land in its part file: bounded by the file's declared size and the server's cap.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Refuses, before anything is written, a chunk that would make its part file larger than the
// file it belongs to or larger than `max_file_size`: "total" must be an int (not a bool) from 0
// to `max_file_size` (status 413 above it), "offset" a non-negative int, and the chunk's end,
// `offset` + its length, at most `total` (status 400 otherwise). A write far beyond the end of
// a file would otherwise leave a sparse file of any apparent size, which a build then copies.
void check_chunk_bounds(const py::object& offset, const py::object& chunk, const py::object& total,
                        const py::int_& max_file_size);

}  // namespace tarnel
