// Part files left by uploads that stopped midway, found by the names the chunk endpoint gives them.
#include "farmserver/stale_parts.hpp"

#include <string>

#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

// A part file as the chunk endpoint names it for the client's file ids: 32 lowercase
// hexadecimal digits and ".part". No merged file has such a name unless a package ships one.
bool is_part_file(const std::string& name) {
    constexpr std::size_t kIdLength = 32;
    if (name.size() != kIdLength + 5 || name.compare(kIdLength, 5, ".part") != 0) return false;
    for (std::size_t i = 0; i < kIdLength; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void remove_stale_part_files(const py::object& package_dir) {
    auto os = py::module_::import("os");
    py::object join = os.attr("path").attr("join");
    for (py::handle step : os.attr("walk")(package_dir)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
        for (py::handle file : entry[2]) {
            // Names that are not ASCII (undecodable bytes included) are never part files.
            if (truthy(file.attr("isascii")()) && is_part_file(file.cast<std::string>()))
                os.attr("remove")(join(entry[0], file));
        }
    }
}

}  // namespace tarnel
