// Settings read from environment variables: text, 0/1 switches, counts and sizes in bytes.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// os.environ.get(variable): the variable's text, or None when it is not set. Read at each call,
// so a variable set after import counts.
py::object environment_value(const char* variable);

// A 0/1 switch: `unset` when the variable is not set, true for "1", false for "0" (blanks
// around the digit ignored); blank text gives `blank` when that is set. Anything else raises
// ValueError with `message`, whose `{!r}` is replaced by the variable's text.
bool environment_flag(const char* variable, bool unset, std::optional<bool> blank,
                      const std::string& message);

// A count of at least one, in decimal digits (blanks around them ignored), clamped to `most`;
// nullopt when the variable is not set. Anything else raises ValueError with `message`
// (`{!r}` as above).
std::optional<long long> environment_count(const char* variable, long long most,
                                           const std::string& message);

// A number of bytes as parse_byte_size reads it ("4096", "64K", "2G"), as a Python integer
// of any length; None when the variable is not set. Anything else raises ValueError with
// `message` (`{!r}` as above).
py::object environment_byte_size(const char* variable, const std::string& message);

}  // namespace tarnel
