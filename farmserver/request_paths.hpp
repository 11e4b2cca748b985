// Where a request may write: every name it carries must stay below the server's work directory.
#pragma once

#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Ends the request with `status_code` (fastapi.HTTPException) and `reason` as its detail.
[[noreturn]] void refuse_request(const std::string& reason, int status_code = 400);

// The work directory's real path (links resolved), against which request paths are checked.
class WorkDir {
public:
    explicit WorkDir(py::object path);

    const py::object& path() const { return path_; }

    // os.path.join of the work directory and `parts`, refused unless its real path
    // (links resolved) lies at or below the work directory's real path.
    py::object join_inside(std::initializer_list<py::object> parts, const char* field) const;

private:
    py::object path_;
    py::object real_path_;
};

// A relative path as a request names it ("dir_path"): a str, not absolute, without ".."
// components. The empty string is the directory itself.
py::str relative_part(const py::object& value, const char* field);

// One plain name ("pack_name", "file_name", "file_id"): non-empty, no path separator, not
// "." or "..". A build directory is one level below the work directory: a "pack_name" that
// named the work directory itself would let one build take in, and clean up, every upload.
py::str single_name(const py::object& value, const char* field);

// A chunk's byte position: an int (not a bool), zero or more.
py::int_ chunk_offset(const py::object& value);

}  // namespace tarnel
