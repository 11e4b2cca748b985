// The fixed console lines that are formed from values.
#include "common/messages.hpp"

namespace tarnel::messages {

py::str build_start_line(const char* kind, const py::handle& subject, const py::handle& python) {
    return py::str("开始构建 {} {}，解析器：{} ......").format(kind, py::str(subject), py::str(python));
}

}  // namespace tarnel::messages
