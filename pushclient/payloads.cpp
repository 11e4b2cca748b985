// The JSON text of the three request payloads, keys in the protocol's order.
#include "pushclient/payloads.hpp"

#include <cstring>
#include <string_view>

#include "protocol/base64.hpp"

namespace tarnel {

namespace {

// The bytes of a bytes-like object, held for as long as this lives.
class ByteView {
public:
    explicit ByteView(const py::object& obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    std::string_view bytes() const {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// json.dumps(value) with default settings. A str is written by the json module's own C
// encoder and an int by int.__repr__, which is what json.dumps does for them, without its
// Python-level encoder object for each of the six fields of every chunk.
std::string json_text(const py::object& dumps, const py::object& value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return py::module_::import("json.encoder").attr("encode_basestring_ascii")(value).cast<std::string>();
    if (PyLong_CheckExact(value.ptr())) return py::repr(value).cast<std::string>();
    return dumps(value).cast<std::string>();
}

}  // namespace

std::string chunk_plaintext(const py::object& pack_name, const py::object& dir_path,
                            const py::object& file_id, const py::object& offset,
                            const py::object& chunk, const py::object& total, const py::object& upload_id) {
    py::object dumps = py::module_::import("json").attr("dumps");
    // Keys and separators as json.dumps writes a dict with default settings.
    std::string head = "{\"pack_name\": " + json_text(dumps, pack_name) +
                       ", \"dir_path\": " + json_text(dumps, dir_path) +
                       ", \"file_id\": " + json_text(dumps, file_id) +
                       ", \"offset\": " + json_text(dumps, offset) + ", \"chunk\": \"";
    std::string tail = "\", \"total\": " + json_text(dumps, total) +
                       (upload_id.is_none() ? std::string() : ", \"upload_id\": " + json_text(dumps, upload_id)) + "}";
    if (!PyObject_CheckBuffer(chunk.ptr())) {
        // Not bytes-like: the error base64.b64encode gives for it.
        py::module_::import("base64").attr("b64encode")(chunk);
    }
    ByteView data(chunk);
    std::string text(head.size() + base64_size(data.bytes().size()) + tail.size(), '\0');
    std::memcpy(text.data(), head.data(), head.size());
    base64_encode(data.bytes(), text.data() + head.size());
    std::memcpy(text.data() + text.size() - tail.size(), tail.data(), tail.size());
    return text;
}

py::bytes payload_plaintext(std::initializer_list<std::pair<const char*, py::object>> fields,
                            const py::object& upload_id) {
    py::dict payload;
    for (const auto& [name, value] : fields) payload[name] = value;
    if (!upload_id.is_none()) payload["upload_id"] = upload_id;
    return py::module_::import("json").attr("dumps")(payload).attr("encode")();
}

}  // namespace tarnel
