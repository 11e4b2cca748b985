// Counts and sizes in bytes as people write them in environment variables.
#include "common/byte_size.hpp"

#include <cstdint>
#include <utility>

#include "common/python_idioms.hpp"

namespace tarnel {

py::object parse_decimal(const py::object& text) {
    if (!PyUnicode_Check(text.ptr())) return py::none();
    // The isascii check matters because isdigit alone also accepts other scripts' digits and
    // superscripts; an empty string fails isdigit and gives None.
    if (!truthy(text.attr("isascii")()) || !truthy(text.attr("isdigit")())) return py::none();
    return py::int_(text);
}

py::object parse_byte_size(const py::object& text) {
    if (!PyUnicode_Check(text.ptr())) return py::none();
    py::str digits = text.attr("strip")().attr("upper")();
    std::int64_t unit = 1;
    // Only one suffix is taken off: " 64k " becomes "64K", unit 1024, digits "64", result 65536; a
    // bare "K" leaves "" and gives None.
    for (auto [suffix, factor] : {std::pair{"K", std::int64_t{1} << 10}, std::pair{"M", std::int64_t{1} << 20},
                                  std::pair{"G", std::int64_t{1} << 30}}) {
        if (truthy(digits.attr("endswith")(suffix))) {
            unit = factor;
            digits = digits[py::slice(0, -1, 1)];
            break;
        }
    }
    py::object count = parse_decimal(digits);
    // Multiplying as Python integers keeps large sizes exact instead of overflowing int64.
    return count.is_none() ? count : count.attr("__mul__")(unit);
}

}  // namespace tarnel
