// The fixed console lines that are formed from values.
#include "common/messages.hpp"

#include "common/console_text.hpp"

namespace tarnel::messages {

// str() first, so any object is accepted before escape_unprintable rewrites what would break a
// line.
py::str printable(const py::handle& value) { return escape_unprintable(py::str(value)); }

py::str no_module_built(const py::handle& module_name) {
    return py::str("the ext build made no extension module {!r}; see its log").format(module_name);
}

py::str build_start_line(const char* kind, const py::handle& subject, const py::handle& python) {
    // Only subject and python pass through printable; kind is inserted as the caller gives it.
    return py::str("开始构建 {} {}，解析器：{} ......").format(kind, printable(subject), printable(python));
}

}  // namespace tarnel::messages
