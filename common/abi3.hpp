// The stable-ABI (abi3) choice of a build: "3.X" read and checked once, the values that follow
// from it (Py_LIMITED_API, wheel tag, module suffix), and what an interpreter must be to build it.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace tarnel::abi3 {

namespace py = pybind11;

// The oldest CPython that builds at all (children run with -P): the lowest abi3 minimum.
inline constexpr int kLowestMinor = 11;

// A checked abi3 minimum: CPython 3.`minor`.
struct Choice {
    int minor;

    std::string version() const;            // "3.11"
    std::string limited_api_macro() const;  // "0x030B0000": the value of Py_LIMITED_API
    std::string wheel_tag() const;          // "cp311": the wheel's interpreter tag beside "abi3"
};

// Why `value` is not an abi3 minimum ("3.X", X from 11), or nullopt when it is one or is None.
// One text for every place that checks it: a ValueError here, a usage error on the command
// line, a 400 answer on the build server.
std::optional<std::string> problem(const py::handle& value);

// None: no abi3 build (nullopt). Otherwise the checked choice; a bad value raises ValueError.
std::optional<Choice> parse(const py::handle& value);

// The file name suffix of a stable-ABI module on this platform (".abi3.so"; ".pyd" on
// Windows, which has no tagged suffix for it). A build for abi3 keeps only files ending so.
py::str module_suffix();

// What the interpreter's one probe says of it: its version and whether it is a free-threaded
// build (which has no stable ABI).
struct Interpreter {
    int major = 0;
    int minor = 0;
    bool free_threaded = false;
};

// Asks `python` through interpreter_facts; the error of subprocess.run passes through; an
// interpreter without -P, or one that answers nothing usable, raises RuntimeError naming it.
Interpreter probe(const py::object& python);

// Why `python` cannot build modules for `choice`, or nullopt when it can.
std::optional<std::string> unfit(const py::object& python, const Interpreter& interpreter,
                                 const Choice& choice);

// Raises RuntimeError with unfit()'s text when `python` cannot build for `choice`.
void require_fit(const py::object& python, const Choice& choice);

}  // namespace tarnel::abi3
