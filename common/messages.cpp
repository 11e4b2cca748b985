// The fixed console lines that are formed from values.
#include "common/messages.hpp"

namespace tarnel::messages {

py::str printable(const py::handle& value) {
    py::str text(value);
    if (PyObject_IsTrue(text.attr("isprintable")().ptr()) == 1) return text;
    py::list pieces;
    for (py::handle character : text) {
        if (PyObject_IsTrue(character.attr("isprintable")().ptr()) == 1)
            pieces.append(character);
        else
            pieces.append(character.attr("encode")("unicode_escape").attr("decode")("ascii"));
    }
    return py::str("").attr("join")(pieces);
}

py::str build_start_line(const char* kind, const py::handle& subject, const py::handle& python) {
    return py::str("开始构建 {} {}，解析器：{} ......").format(kind, printable(subject), printable(python));
}

}  // namespace tarnel::messages
