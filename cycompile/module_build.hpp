// What one module's child build is made of: its name, template context, setup script and
// child process; shared by `_build_file` and the tree build so both build a module alike.
#pragma once

#include <pybind11/pybind11.h>

#include "common/module_globals.hpp"
#include "common/sandbox.hpp"

namespace tarnel {

namespace py = pybind11;

// The template that renders every module's setup script.
inline constexpr const char* kExtensionTemplate = "setup_ext_template.j2";

// The source file's name without its last extension: the built module file's name starts
// with it.
py::str module_file_stem(const py::object& source);

// The template context of one module build, keys in the order the template documents:
// `module_name` is the dotted name the module is compiled under (the cache key takes the
// same name), "name" the file stem.
py::dict module_setup_context(const py::str& module_name, const py::object& source,
                              const py::object& build_dir, const py::object& build_lib);

// Renders the setup script through the module global `_render_setup_content` (so a replaced
// renderer or `_env` is honoured) and writes it to `setup_path`.
void write_setup_script(const ModuleGlobals& globals, const py::dict& context,
                        const py::object& setup_path);

// Prints the line that announces a module build.
void print_build_started(const py::object& source, const py::object& python);

// Starts `<command> setup.py build_ext` in `work_dir` (its own current directory, the
// caller's stays put), with `command` from isolated_python_command and the environment of
// isolated_child_environ, output and errors into the open file `log`; returns the
// `subprocess.Popen`. The child is confined as `confinement` says, to `work_dir` and the
// module's `source`, which it reads.
py::object start_module_child(const Confinement& confinement, const py::list& command,
                              const py::object& work_dir, const py::object& source, const py::object& log);

// Waits for a child; an exception while waiting (KeyboardInterrupt) kills and reaps it first.
int wait_for_child(const py::object& child);

// Ends a child that may still run: terminate, a grace period, then kill; always reaped.
void stop_child(const py::object& child);

// True for the file name that a build of module `module_name` produces: the module name
// followed by an extension-module suffix of whichever interpreter built it (".so",
// ".abi3.so", ".cpython-312-x86_64-linux-gnu.so", ".cp313-win_amd64.pyd", ...).
bool is_built_module(const py::str& entry, const py::str& module_name);

// The first file in `directory` that `is_built_module` accepts, or None.
py::object find_built_module(const py::object& directory, const py::str& module_name);

}  // namespace tarnel
