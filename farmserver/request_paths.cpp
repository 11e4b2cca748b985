// The checks that keep request-named paths inside the work directory. The server listens on
// all interfaces, so every name in a request is treated as hostile.
#include "farmserver/request_paths.hpp"

#include <string>
#include <vector>

#include "common/python_idioms.hpp"
#include "farmserver/refusals.hpp"

namespace tarnel {

namespace {

// os.sep, and os.altsep where the platform has one ("/" beside "\" on Windows).
std::vector<py::object> path_separators() {
    auto os = py::module_::import("os");
    std::vector<py::object> separators{os.attr("sep")};
    py::object altsep = os.attr("altsep");
    if (!altsep.is_none()) separators.push_back(altsep);
    return separators;
}

// The longest file name most file systems take, in bytes, and the deepest directory path a
// package needs: deeper ones only serve to exhaust the server's recursion and path limits.
constexpr long kMaxNameBytes = 255;
constexpr long kMaxDirLevels = 64;

py::str require_str(const py::object& value, const char* field) {
    if (!PyUnicode_Check(value.ptr())) refuse_request(std::string(field) + " must be a string");
    py::str text = py::reinterpret_borrow<py::str>(value);
    // A NUL ends a path at the operating system's boundary (Python refuses it with ValueError).
    if (truthy(text.attr("__contains__")(py::str("\0", 1))))
        refuse_request(std::string(field) + " must not contain a NUL character");
    return text;
}

// One path component as the file system will see it: encodable, and at most kMaxNameBytes.
void require_storable_component(const py::str& component, const char* field) {
    py::object encoded;
    try {
        encoded = py::module_::import("os").attr("fsencode")(component);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeError)) throw;
        refuse_request(std::string(field) + " holds characters that no file name can hold");
    }
    if (py::len(encoded) > static_cast<std::size_t>(kMaxNameBytes))
        refuse_request(std::string(field) + " has a name longer than 255 bytes");
}

}  // namespace

WorkDir::WorkDir(py::object path)
    : path_(std::move(path)), real_path_(py::module_::import("os").attr("path").attr("realpath")(path_)) {}

py::object WorkDir::join_inside(std::initializer_list<py::object> parts, const char* field) const {
    py::object os_path = py::module_::import("os").attr("path");
    py::tuple args(parts.size() + 1);
    args[0] = path_;
    std::size_t i = 1;
    for (const auto& part : parts) args[i++] = part;
    py::object joined = os_path.attr("join")(*args);

    // realpath resolves every link on the way, so a directory link planted below the
    // work directory cannot lead a write out of it.
    py::object real = os_path.attr("realpath")(joined);
    py::object common = os_path.attr("commonpath")(py::make_tuple(real_path_, real));
    if (!common.equal(real_path_))
        refuse_request(std::string(field) + " leads outside the work directory");
    return joined;
}

void require_relative_path(const py::object& value, const char* field) {
    py::str text = require_str(value, field);
    py::object os_path = py::module_::import("os").attr("path");
    // splitdrive catches "C:name" on Windows, which isabs does not call absolute.
    if (truthy(os_path.attr("isabs")(text)) ||
        truthy(py::object(py::tuple(os_path.attr("splitdrive")(text))[0])))
        refuse_request(std::string(field) + " must be a relative path");

    auto separators = path_separators();
    py::str normalised = text;
    for (std::size_t i = 1; i < separators.size(); ++i)
        normalised = normalised.attr("replace")(separators[i], separators[0]);
    py::str parent("..");
    long levels = 0;
    for (py::handle component : normalised.attr("split")(separators[0])) {
        if (parent.equal(component)) refuse_request(std::string(field) + " must not contain '..'");
        if (py::len(component) == 0) continue;
        require_storable_component(py::reinterpret_borrow<py::str>(component), field);
        if (++levels > kMaxDirLevels) refuse_request(std::string(field) + " is deeper than 64 levels");
    }
}

void require_plain_name(const py::object& value, const char* field) {
    py::str text = require_str(value, field);
    if (py::len(text) == 0 || text.equal(py::str(".")) || text.equal(py::str("..")))
        refuse_request(std::string(field) + " must be a name other than '', '.' and '..'");
    for (const auto& separator : path_separators()) {
        if (truthy(text.attr("__contains__")(separator)))
            refuse_request(std::string(field) + " must be a single name without separators");
    }
    require_storable_component(text, field);
}

}  // namespace tarnel
