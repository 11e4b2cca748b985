// The setup-script template environment beside the installed module, and rendering with it.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Sets `_TEMPLATE_DIR` (the directory of the module file) and `_env` (a jinja2
// Environment loading from there) on the module.
void create_template_env(py::module_& m);

// Adds `_render_setup_content(context)`, rendering `template_name` through the
// module's `_env`, looked up at each call.
void register_render_setup_content(py::module_& m, std::string template_name);

}  // namespace tarnel
