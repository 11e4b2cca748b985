// The build endpoint's own checks, and the clean slate a repeated build starts from.
#include "farmserver/build_request.hpp"

#include <string>
#include <string_view>

#include "farmserver/request_paths.hpp"

namespace tarnel {

using namespace std::string_view_literals;

void check_build_identity(const py::object& config) {
    py::object name = config.attr("get")("name");
    if (!PyUnicode_Check(name.ptr()) || !py::bool_(name.attr("isidentifier")()))
        refuse_request("config name must be a valid Python package name");

    // "setup_config" is a dict: check_build_config has refused anything else.
    py::object version = config["setup_config"].attr("get")("version");
    if (version.is_none()) return;
    if (!PyUnicode_Check(version.ptr())) refuse_request("config version must be a string");
    // A NUL would end the path at the operating system's boundary.
    for (std::string_view forbidden : {"/"sv, "\\"sv, ".."sv, "\0"sv}) {
        if (py::bool_(version.attr("__contains__")(py::str(forbidden.data(), forbidden.size()))))
            refuse_request("config version must not contain path separators or '..'");
    }
}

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

// Part files of an upload that stopped midway would be copied into the wheel as data files.
void remove_stale_part_files(const py::object& package_dir) {
    auto os = py::module_::import("os");
    py::object join = os.attr("path").attr("join");
    for (py::handle step : os.attr("walk")(package_dir)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
        for (py::handle file : entry[2]) {
            // Names that are not ASCII (undecodable bytes included) are never part files.
            if (py::bool_(file.attr("isascii")()) && is_part_file(file.cast<std::string>()))
                os.attr("remove")(join(entry[0], file));
        }
    }
}

}  // namespace

void remove_earlier_outputs(const py::object& package_dir, const py::object& name) {
    auto os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object rmtree = py::module_::import("shutil").attr("rmtree");

    // The scratch directory belongs to the build as a whole: with "clear" false it keeps
    // the staging tree, whose stale files would reach the new result.
    py::object scratch = os_path.attr("join")(package_dir, "tmp");
    if (py::bool_(os_path.attr("isdir")(scratch))) rmtree(scratch);

    for (const char* kind : {"ext", "dist", "lib"}) {
        py::object parent = os_path.attr("join")(package_dir, kind);
        py::object own = os_path.attr("join")(parent, name);
        if (py::bool_(os_path.attr("isdir")(own))) rmtree(own);
        // An emptied output directory would otherwise be listed as part of the package.
        if (py::bool_(os_path.attr("isdir")(parent)) && py::len(os.attr("listdir")(parent)) == 0)
            os.attr("rmdir")(parent);
    }
    remove_stale_part_files(package_dir);
}

}  // namespace tarnel
