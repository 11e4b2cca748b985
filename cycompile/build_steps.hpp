// Running a tree build's steps (file copies and module builds) with several module children
// at once, observably as if one after another in listing order.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "common/module_globals.hpp"
#include "common/sandbox.hpp"

#include "cycompile/module_cache.hpp"

namespace tarnel {

namespace py = pybind11;

struct BuildStep {
    bool compiled;           // a module build; otherwise a copy
    py::object source;       // the source file
    py::object destination;  // a module's build_lib directory, or a copy's destination file
    py::str module_name;     // the name a module is compiled under
};

struct BuildRun {
    ModuleGlobals globals;  // the module's globals, for `_render_setup_content`
    py::object name;      // the package name, which names the log
    py::object python;    // the interpreter of every child
    py::list command;     // its command line up to the script: [python, "-P"]
    py::object tmp_base;  // T/tmp: the scratch directories of the children go below it
    long jobs;            // how many children may run at once
    const ModuleCache* cache;
    Confinement confinement;  // how each child is confined
};

// Runs `steps` with up to `run.jobs` module children at once, each in its own scratch
// directory with its own setup script and output file. What the caller sees is what a build
// one step after another shows: the lines "开始构建 ext ..." in listing order (one when the
// steps before it are through), each child's output whole in the log, in listing order, and on
// failure the error of the first failing step in listing order, after every child has ended.
void run_build_steps(const BuildRun& run, const std::vector<BuildStep>& steps);

}  // namespace tarnel
