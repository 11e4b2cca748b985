// The compiler directives a build on this server refuses: those that take code or paths.
#include "farmserver/directive_check.hpp"

#include <string>
#include <string_view>

#include "common/python_idioms.hpp"
#include "common/text_files.hpp"
#include "farmserver/refusals.hpp"

namespace tarnel {

namespace {

// Directive comments only count before the first line of code; no header is this long.
constexpr long kHeaderBytes = 65536;

constexpr const char* kSourceSuffixes[] = {".py", ".pyx", ".pxd", ".pxi"};
constexpr std::string_view kRefusedNames[] = {"callspec", "c_compile_guard", "set_initial_path"};
constexpr std::string_view kRefusedPrefixes[] = {"control_flow.", "test_"};

bool is_refused(const std::string& name) {
    for (auto refused : kRefusedNames)
        if (name == refused) return true;
    for (auto prefix : kRefusedPrefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

py::str header_text(const py::object& path) {
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    py::bytes head = with_open_file(file, [](const py::object& f) { return py::bytes(f.attr("read")(kHeaderBytes)); });
    return head.attr("decode")("utf-8", "replace");
}

// The first refused directive named in the header comments of `text`, or None.
py::object refused_directive(const py::str& text) {
    // Cython reads `# cython: a=1, b=2` lines; matched without regard to case or blanks here,
    // which refuses a little more than Cython reads, never less.
    py::object pattern = py::module_::import("re").attr("compile")(R"(#\s*cython\s*:(.*))",
                                                                   py::module_::import("re").attr("IGNORECASE"));
    for (py::handle raw_line : text.attr("lstrip")("\ufeff").attr("splitlines")()) {
        py::str line = raw_line.attr("strip")();
        if (py::len(line) == 0) continue;
        if (!truthy(line.attr("startswith")("#"))) break;
        py::object match = pattern.attr("fullmatch")(line);
        if (match.is_none()) continue;
        for (py::handle part : match.attr("group")(1).attr("split")(",")) {
            py::tuple named = part.attr("partition")("=");
            if (py::len(named[1]) == 0) continue;
            py::object name = named[0].attr("strip")().attr("lower")();
            if (truthy(name.attr("isascii")()) && is_refused(name.cast<std::string>())) return name;
        }
    }
    return py::none();
}

}  // namespace

void refuse_code_taking_directives(const py::object& package_dir) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    py::tuple suffixes(std::size(kSourceSuffixes));
    for (std::size_t i = 0; i < std::size(kSourceSuffixes); ++i) suffixes[i] = py::str(kSourceSuffixes[i]);
    for (py::handle step : os.attr("walk")(package_dir)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
        for (py::handle file : entry[2]) {
            if (!truthy(file.attr("endswith")(suffixes))) continue;
            py::object path = os_path.attr("join")(entry[0], file);
            if (truthy(os_path.attr("islink")(path)) || !truthy(os_path.attr("isfile")(path))) continue;
            py::object name = refused_directive(header_text(path));
            if (name.is_none()) continue;
            py::object relative = os_path.attr("relpath")(path, package_dir);
            refuse_request(py::str("{!r}: the compiler directive {!r} is refused on this build server: it "
                                   "takes code or file paths")
                               .format(relative, name)
                               .cast<std::string>());
        }
    }
}

}  // namespace tarnel
