// Numbers as people write them in environment variables: counts ("8") and sizes in bytes
// ("4096", "64K", "2G").
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The whole number that `text` spells in ASCII decimal digits alone, or None for anything else:
// int() alone would also take "+3", " 3", "3_0" and "٣".
py::object parse_decimal(const py::object& text);

// The number of bytes that `text` names (decimal digits with an optional K, M or G suffix in
// binary units, blanks around it ignored), or None when it names none. Python's integers
// carry it, so a value of any length is read exactly.
py::object parse_byte_size(const py::object& text);

}  // namespace tarnel
