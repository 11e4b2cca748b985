// abi3 choices: the "3.X" text, the values derived from it and the interpreter check.
#include "common/abi3.hpp"

#include <cstdio>

#include "common/interpreter_facts.hpp"
#include "common/isolated_child.hpp"
#include "common/python_idioms.hpp"

namespace tarnel::abi3 {

namespace {

// Above this a minor version no longer fits the byte of Py_LIMITED_API that holds it.
constexpr int kHighestMinor = 255;

std::string shown(const py::handle& value) { return py::repr(value).cast<std::string>(); }

}  // namespace

std::string Choice::version() const { return "3." + std::to_string(minor); }

std::string Choice::limited_api_macro() const {
    char text[16];
    std::snprintf(text, sizeof text, "0x03%02X0000", static_cast<unsigned>(minor));
    return text;
}

std::string Choice::wheel_tag() const { return "cp3" + std::to_string(minor); }

std::optional<std::string> problem(const py::handle& value) {
    if (value.is_none()) return std::nullopt;
    const std::string expected = "abi3 takes a CPython version such as \"3.11\", not ";
    if (!PyUnicode_Check(value.ptr())) return expected + shown(value);
    // Digits only, no sign, blank or leading zero: "3.011" or "3.1e1" is no version.
    py::object match =
        py::module_::import("re").attr("fullmatch")(R"(3\.(0|[1-9][0-9]{0,2}))", value, 256 /* ASCII */);
    if (match.is_none()) return expected + shown(value);
    const int minor = py::int_(match.attr("group")(1)).cast<int>();
    if (minor > kHighestMinor) return expected + shown(value);
    if (minor < kLowestMinor)
        return "abi3 " + value.cast<std::string>() + " is too old: the lowest is 3." +
               std::to_string(kLowestMinor) + ", the oldest CPython that builds";
    return std::nullopt;
}

std::optional<Choice> parse(const py::handle& value) {
    if (value.is_none()) return std::nullopt;
    if (auto text = problem(value)) raise(PyExc_ValueError, text->c_str());
    py::str version = py::reinterpret_borrow<py::str>(value);
    return Choice{py::int_(version.attr("split")(".")[py::int_(1)]).cast<int>()};
}

py::str module_suffix() {
    py::str platform = py::module_::import("sys").attr("platform");
    return platform.equal(py::str("win32")) ? py::str(".pyd") : py::str(".abi3.so");
}

Interpreter probe(const py::object& python) {
    // The interpreter's one probe runs with -P, so one that cannot run build children at
    // all is refused as every build refuses it, before its version is read.
    isolated_python_command(python);
    py::dict facts = interpreter_facts(python);
    auto version = language_version(facts);
    if (!version)
        raise(PyExc_RuntimeError,
              py::str("cannot ask the interpreter {!r} for its version (python -P -I -m sysconfig)")
                  .format(python));
    Interpreter interpreter;
    interpreter.major = version->first;
    interpreter.minor = version->second;
    interpreter.free_threaded = truthy(facts["free_threaded"]);
    return interpreter;
}

std::optional<std::string> unfit(const py::object& python, const Interpreter& interpreter,
                                 const Choice& choice) {
    const std::string name = shown(python);
    const std::string found = std::to_string(interpreter.major) + "." + std::to_string(interpreter.minor);
    if (interpreter.free_threaded)
        return "the interpreter " + name + " is a free-threaded build (" + found +
               "t), which has no stable ABI: it cannot build abi3 modules; build without abi3";
    if (interpreter.major != 3 || interpreter.minor < choice.minor)
        return "abi3 " + choice.version() + " needs an interpreter of " + choice.version() +
               " or newer to build, and " + name + " is " + found;
    return std::nullopt;
}

void require_fit(const py::object& python, const Choice& choice) {
    if (auto text = unfit(python, probe(python), choice)) raise(PyExc_RuntimeError, text->c_str());
}

}  // namespace tarnel::abi3
