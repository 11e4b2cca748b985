// Checks of the configuration a build request carries: what it may not choose for the server.
#include "farmserver/build_config_check.hpp"

#include <string>
#include <string_view>

#include "common/abi3.hpp"
#include "common/python_idioms.hpp"
#include "farmserver/refusals.hpp"

namespace tarnel {

using namespace std::string_view_literals;

namespace {

// From "setup_config" these would replace the server's own values: "python" names the
// program the packer runs, the others the directories it reads and writes.
constexpr const char* kPipelineKeywords[] = {"python", "sources", "name", "target_path", "clear"};

// A pattern is judged under both path flavours, so that a rule holds wherever the server
// runs: a leading backslash, a drive ("C:x") and a UNC share are refused on Linux too.
void check_pattern(const py::handle& pattern) {
    if (!PyUnicode_Check(pattern.ptr())) refuse_request("package_data patterns must be strings");
    const std::string shown = py::repr(pattern).cast<std::string>();
    py::object slashed = pattern.attr("replace")("\\", "/");
    py::object drive = py::tuple(py::module_::import("ntpath").attr("splitdrive")(pattern))[0];
    if (truthy(slashed.attr("startswith")("/")) || truthy(drive))
        refuse_request("package_data pattern " + shown + " must be a relative path");
    py::str parent("..");
    for (py::handle component : slashed.attr("split")("/")) {
        if (parent.equal(component))
            refuse_request("package_data pattern " + shown + " must not contain '..'");
    }
}

void check_package_data(const py::object& package_data) {
    // A false value leaves the packer's default, every file of the package.
    if (!truthy(package_data)) return;
    if (!PyDict_Check(package_data.ptr()))
        refuse_request("package_data must map package names to lists of patterns");
    for (auto entry : py::reinterpret_borrow<py::dict>(package_data)) {
        if (!PyList_Check(entry.second.ptr()))
            refuse_request("package_data must map package names to lists of patterns");
        for (py::handle pattern : entry.second) check_pattern(pattern);
    }
}

// Patterns only ever meet paths inside the package in fnmatch, so their text is free; a value
// of another shape would fail the build late (or, as a string, be read letter by letter).
void check_exclude(const py::object& exclude) {
    if (exclude.is_none()) return;
    if (!PyList_Check(exclude.ptr())) refuse_request("config exclude must be a list of strings");
    for (py::handle pattern : exclude) {
        if (!PyUnicode_Check(pattern.ptr())) refuse_request("config exclude must be a list of strings");
    }
}

// A truth test would read the string "false" as true.
void check_stubs(const py::object& stubs) {
    if (!stubs.is_none() && !PyBool_Check(stubs.ptr())) refuse_request("config stubs must be true or false");
}

}  // namespace

void check_build_config(const py::object& config) {
    if (!PyDict_Check(config.ptr())) refuse_request("config must be a dict");
    py::object setup_config = config.attr("get")("setup_config");
    if (!PyDict_Check(setup_config.ptr())) refuse_request("config setup_config must be a dict");
    for (const char* keyword : kPipelineKeywords) {
        if (truthy(setup_config.attr("__contains__")(keyword)))
            refuse_request(std::string("config setup_config may not set \"") + keyword +
                           "\": the server sets it itself");
    }
    check_package_data(setup_config.attr("get")("package_data"));
    // A stable-ABI build's minimum version reaches the setup scripts as a macro value and a
    // wheel tag: only "3.X" passes. Whether this server's interpreter can build it is the
    // build's own check.
    if (auto text = abi3::problem(config.attr("get")("abi3"))) refuse_request("config " + *text);
    // In "setup_config" it would reach the packer alone: a wheel tagged abi3 around modules
    // compiled for the full API.
    if (truthy(setup_config.attr("__contains__")("abi3")))
        refuse_request("config setup_config may not set \"abi3\": a stable-ABI build is asked for "
                       "with the configuration's own \"abi3\" key");
    check_exclude(config.attr("get")("exclude"));
    check_stubs(config.attr("get")("stubs"));
}

void check_build_identity(const py::object& config) {
    py::object name = config.attr("get")("name");
    if (!PyUnicode_Check(name.ptr()) || !truthy(name.attr("isidentifier")()))
        refuse_request("config name must be a valid Python package name");

    // "setup_config" is a dict: check_build_config has refused anything else.
    py::object version = config["setup_config"].attr("get")("version");
    if (version.is_none()) return;
    if (!PyUnicode_Check(version.ptr())) refuse_request("config version must be a string");
    // A NUL would end the path at the operating system's boundary.
    for (std::string_view forbidden : {"/"sv, "\\"sv, ".."sv, "\0"sv}) {
        if (truthy(version.attr("__contains__")(py::str(forbidden.data(), forbidden.size()))))
            refuse_request("config version must not contain path separators or '..'");
    }
}

}  // namespace tarnel
