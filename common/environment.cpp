// Settings read from environment variables, one reader for every module: the same text gives
// the same value (and a malformed one the same kind of refusal) wherever it is read.
#include "common/environment.hpp"

#include "common/byte_size.hpp"
#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

[[noreturn]] void malformed(const std::string& message, const py::object& value) {
    raise(PyExc_ValueError, py::str(message).format(value));
}

}  // namespace

py::object environment_value(const char* variable) {
    return py::module_::import("os").attr("environ").attr("get")(variable);
}

bool environment_flag(const char* variable, bool unset, std::optional<bool> blank,
                      const std::string& message) {
    py::object value = environment_value(variable);
    if (value.is_none()) return unset;
    py::str text = py::str(value).attr("strip")();
    if (text.equal(py::str("1"))) return true;
    if (text.equal(py::str("0"))) return false;
    if (blank && py::len(text) == 0) return *blank;
    malformed(message, value);
}

std::optional<long long> environment_count(const char* variable, long long most,
                                           const std::string& message) {
    py::object value = environment_value(variable);
    if (value.is_none()) return std::nullopt;
    py::object count = parse_decimal(value.attr("strip")());
    if (count.is_none() || !truthy(count)) malformed(message, value);
    // Compared as Python integers, so a count of any length is clamped instead of overflowing.
    return truthy(count.attr("__gt__")(most)) ? most : count.cast<long long>();
}

py::object environment_byte_size(const char* variable, const std::string& message) {
    py::object value = environment_value(variable);
    if (value.is_none()) return value;
    py::object size = parse_byte_size(value);
    if (size.is_none()) malformed(message, value);
    return size;
}

}  // namespace tarnel
