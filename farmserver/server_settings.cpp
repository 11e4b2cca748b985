// Reading the server's limits from its options and environment variables.
#include "farmserver/server_settings.hpp"

#include <cmath>
#include <string>

#include "common/byte_size.hpp"
#include "common/environment.hpp"
#include "common/python_idioms.hpp"
#include "protocol/token_key.hpp"

namespace tarnel {

namespace {

// A number of bytes as decimal digits alone: int() would also take signs, blanks and "_".
py::int_ byte_count(const py::object& text, const char* variable, bool zero_allowed) {
    py::str value(text);
    std::string message = std::string(variable) + " must be a " +
                          (zero_allowed ? "" : "positive ") + "number of bytes (decimal digits)";
    py::object count = parse_decimal(value);
    if (count.is_none()) raise(PyExc_ValueError, message.c_str());
    if (!zero_allowed && count.equal(py::int_(0))) raise(PyExc_ValueError, message.c_str());
    return py::int_(count);
}

// A positive, finite number of seconds from `value` (an option's number or a variable's text).
double positive_seconds(const py::object& value, const std::string& name) {
    const std::string message = name + " must be a positive number of seconds";
    double seconds = 0;
    try {
        seconds = py::float_(py::module_::import("builtins").attr("float")(value)).cast<double>();
    } catch (py::error_already_set&) {
        raise(PyExc_ValueError, message.c_str());
    }
    if (!std::isfinite(seconds) || seconds <= 0) raise(PyExc_ValueError, message.c_str());
    return seconds;
}

double body_timeout() {
    py::object text = environment_value(kBodyTimeoutVariable);
    if (text.is_none()) return kDefaultBodyTimeout;
    return positive_seconds(text, kBodyTimeoutVariable);
}

double build_timeout(const py::object& option) {
    if (!option.is_none()) return positive_seconds(option, "build_timeout");
    py::object text = environment_value(kBuildTimeoutVariable);
    if (text.is_none()) return kDefaultBuildTimeout;
    return positive_seconds(text, kBuildTimeoutVariable);
}

std::size_t unverified_body_limit() {
    py::object text = environment_value(kUnverifiedBodyLimitVariable);
    if (text.is_none()) return kDefaultUnverifiedBodyLimit;
    py::int_ limit = byte_count(text, kUnverifiedBodyLimitVariable, false);
    // Beyond what a size_t holds the limit is no limit at all.
    if (limit > py::int_(static_cast<unsigned long long>(SIZE_MAX))) return SIZE_MAX;
    return limit.cast<std::size_t>();
}

py::int_ max_file_size(const py::object& option) {
    if (!option.is_none()) {
        // The command line checks its option; a direct caller of run_app gets the same rule.
        if (!PyLong_Check(option.ptr()) || PyBool_Check(option.ptr()) || option < py::int_(0))
            raise(PyExc_ValueError, "max_file_size must be a non-negative integer");
        return py::reinterpret_borrow<py::int_>(option);
    }
    py::object text = environment_value(kMaxFileSizeVariable);
    if (text.is_none()) return py::int_(kDefaultMaxFileSize);
    return byte_count(text, kMaxFileSizeVariable, true);
}

}  // namespace

ServerSettings read_server_settings(const py::object& max_file_size_option, bool protected_mode,
                                    const py::bytes& key, const py::object& build_timeout_option, bool sandbox) {
    return ServerSettings{max_file_size(max_file_size_option), body_timeout(), unverified_body_limit(),
                          protected_mode && key.equal(builtin_token_key()), build_timeout(build_timeout_option),
                          sandbox};
}

}  // namespace tarnel
