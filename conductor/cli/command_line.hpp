// The pieces of the `tarnel-build` command line that its source files share.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "conductor/conductor.hpp"

namespace tarnel::conductor {

// What a command line run asks for, after its arguments and the project file were read.
struct BuildRequest {
    py::object sources;       // absolute path of the package directory
    py::object name;          // the package name: the directory's name
    py::dict setup_config;    // package metadata for the packer
    std::vector<py::object> pythons;
    std::vector<py::object> servers;
    py::object target_path;   // absolute
    bool plain = false;
    bool clear = true;
    py::object abi3 = py::none();  // "3.X": one stable-ABI wheel, built by pythons' only entry
    bool stubs = true;        // .pyi stubs beside the compiled modules
    py::list exclude;         // glob patterns of modules kept as source
};

// The outcome of one local build: a wheel, or the error that stopped it.
struct BuildOutcome {
    py::object python;
    py::object wheel = py::none();
    py::object error = py::none();
    py::object size = py::none();     // bytes of the wheel
    py::object sha256 = py::none();   // hex digest of the wheel, to compare with another build's
    py::object modules = py::none();  // extension modules inside the wheel
    double seconds = 0;
};

struct RunReport {
    std::string command;
    py::object name, version, logs_dir;
    std::vector<BuildOutcome> builds;
    std::vector<StepOutcome> servers;
    std::vector<StepOutcome> uploads;
    bool skipped_after_failure = false;
    double seconds = 0;

    bool succeeded() const;
};

// setup_config and the checked package name from the [project] table of the pyproject.toml of
// SRC's project (SRC's parent, else SRC itself); `version` (None when not given) overrides the
// file. Raises click.UsageError for a project file that cannot drive the build.
py::dict project_setup_config(const py::object& click, const py::object& sources,
                              const py::object& version);

// The local builds, one per interpreter, each through the conductor's pipeline; a failed one is
// recorded and the next interpreter still built.
std::vector<BuildOutcome> build_locally(const ModuleGlobals& globals, const BuildRequest& request);

// Each remote server's build, one server after another so that every one has its own result.
std::vector<StepOutcome> build_remotely(const ModuleGlobals& globals, const BuildRequest& request);

// Each built wheel published as the conductor publishes (publish_wheels).
std::vector<StepOutcome> upload_built_wheels(const ModuleGlobals& globals, const std::vector<BuildOutcome>& builds);

// The report as one JSON-ready dict, and as the lines of the short summary.
py::dict report_document(const RunReport& report);
std::vector<std::string> summary_lines(const RunReport& report);

// Raises click.UsageError(message): click reports it with the usage line and exits with status 2.
[[noreturn]] void usage_error(const py::object& click, const py::object& message);

// The error text of an exception: "Type: message".
py::str error_text(const py::error_already_set& error);

// Adds `main`, the click group with the subcommands wheel, publish and config.
void register_command_line(py::module_& m);

}  // namespace tarnel::conductor
