// The whole-text reads and writes, the file closed on every way out.
#include "common/text_files.hpp"

namespace tarnel {

py::object read_text(const py::object& path) {
    py::object open = py::module_::import("builtins").attr("open");
    return with_open_file(open(path, "r", py::arg("encoding") = "utf-8"),
                          [](const py::object& file) { return file.attr("read")(); });
}

void write_text(const py::object& path, const py::object& text) {
    py::object open = py::module_::import("builtins").attr("open");
    with_open_file(open(path, "w", py::arg("encoding") = "utf-8"),
                   [&](const py::object& file) { file.attr("write")(text); });
}

}  // namespace tarnel
