// Where a request may write: every name it carries must stay below the server's work directory.
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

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

// The checks below refuse the request (400, naming `field`) unless `value` is what they name.

// Every name is a str without NUL whose components fit a file system (at most 255 bytes once
// encoded). A relative path as a request names it ("dir_path"): not absolute, without ".."
// components, at most 64 levels deep. The empty string is the directory itself.
void require_relative_path(const py::object& value, const char* field);

// One plain name ("pack_name", "file_name", "file_id"): non-empty, no path separator, not
// "." or "..". A build directory is one level below the work directory: a "pack_name" that
// named the work directory itself would let one build take in, and clean up, every upload.
void require_plain_name(const py::object& value, const char* field);

}  // namespace tarnel
