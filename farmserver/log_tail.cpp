// The end of a failed build's log, for the build answer: what this build appended, its secrets
// blanked, its control characters escaped, bounded in lines and bytes.
//
// The compiler's own message ("core.py:4:8: Expected ')', found ':'") is in the log on the
// server's machine; the client, which cannot read that file, gets its end in the answer. The
// logs are shared by every build of a package and only ever appended to, so a build reports
// what it added itself, from the sizes recorded before it began.
#include "farmserver/log_tail.hpp"

#include <algorithm>
#include <vector>

#include "common/console_text.hpp"
#include "common/log_names.hpp"
#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

constexpr long long kAppendedReadLimit = 256 * 1024;

std::vector<py::object> log_paths(const py::object& name) {
    py::object os_path = py::module_::import("os").attr("path");
    std::vector<py::object> paths;
    for (const char* kind : {kExtLogKind, kWheelLogKind})
        paths.push_back(os_path.attr("abspath")(build_log_path(py::str("logs"), kind, name)));
    return paths;
}

long long size_of(const py::object& path) {
    py::object os_path = py::module_::import("os").attr("path");
    if (!truthy(os_path.attr("isfile")(path))) return 0;
    return os_path.attr("getsize")(path).cast<long long>();
}

}  // namespace

py::dict mark_build_logs(const py::object& name) {
    py::dict marks;
    for (const py::object& path : log_paths(name)) marks[path] = size_of(path);
    return marks;
}

py::str appended_log_text(const py::dict& marks) {
    py::list pieces;
    for (auto item : marks) {
        py::object path = py::reinterpret_borrow<py::object>(item.first);
        const long long start = item.second.cast<long long>();
        const long long end = size_of(path);
        // A log that shrank was replaced: all of it is new.
        const long long from = std::max(end < start ? 0 : start, end - kAppendedReadLimit);
        if (end <= from) continue;
        try {
            py::object file = py::module_::import("builtins").attr("open")(path, "rb");
            py::bytes data;
            try {
                file.attr("seek")(from);
                data = file.attr("read")(end - from);
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
            pieces.append(data.attr("decode")("utf-8", "replace"));
        } catch (py::error_already_set& error) {
            // A log that cannot be read adds nothing; the build's own error still answers.
            if (!error.matches(PyExc_OSError)) throw;
        }
    }
    return py::str("").attr("join")(pieces);
}

py::str without_secrets(py::str text, const py::object& key) {
    py::list secrets;
    secrets.append(key.attr("decode")("latin-1"));
    secrets.append(key.attr("hex")());
    secrets.append(key.attr("hex")().attr("upper")());
    py::object environ = py::module_::import("os").attr("environ");
    for (auto item : environ.attr("items")()) {
        py::str name = py::str(item[py::int_(0)]).attr("upper")();
        for (const char* marker : {"PASSWORD", "TOKEN", "SECRET"})
            if (truthy(name.attr("__contains__")(marker))) {
                secrets.append(item[py::int_(1)]);
                break;
            }
    }
    for (const char* name : {"TARNEL_BUILD_KEY", "TWINE_PASSWORD"}) {
        py::object value = environ.attr("get")(name);
        if (!value.is_none()) secrets.append(value);
    }
    // Longest first: a secret that holds another is blanked whole.
    secrets = py::module_::import("builtins").attr("sorted")(secrets, py::arg("key") = py::module_::import("builtins").attr("len"),
                                                             py::arg("reverse") = true);
    for (py::handle secret : secrets)
        if (py::len(secret) > 0) text = text.attr("replace")(secret, "***");
    return text;
}

py::str log_tail(const py::object& text, const py::object& key) {
    py::str clean = without_secrets(py::str(text), key);
    py::list lines = clean.attr("split")("\n");
    // A log ends with a line break: no empty last line of its own.
    while (py::len(lines) > 0 && py::len(lines[py::len(lines) - 1]) == 0) lines.attr("pop")();
    std::vector<py::str> kept;
    std::size_t bytes = 0;
    for (std::size_t i = py::len(lines); i > 0 && kept.size() < kLogTailLines; --i) {
        py::str line = escape_unprintable(py::str(lines[i - 1]).attr("removesuffix")("\r"));
        const std::size_t size = py::len(line.attr("encode")("utf-8")) + (kept.empty() ? 0 : 1);
        if (bytes + size > kLogTailBytes) break;
        bytes += size;
        kept.push_back(line);
    }
    std::reverse(kept.begin(), kept.end());
    py::list ordered;
    for (const py::str& line : kept) ordered.append(line);
    return py::str("\n").attr("join")(ordered);
}

}  // namespace tarnel
