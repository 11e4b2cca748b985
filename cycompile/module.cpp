// Module cycompile: compiles a package's modules into extension modules with Cython.
#include <pybind11/pybind11.h>

#include "cycompile/builds.hpp"
#include "common/change_dir.hpp"
#include "common/listing.hpp"
#include "cycompile/module_build.hpp"
#include "common/rendering.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cycompile, m) {
    py::options options;
    options.disable_function_signatures();

    for (const char* name : {"os", "shutil", "subprocess", "sys"})
        m.attr(name) = py::module_::import(name);
    m.attr("deque") = py::module_::import("collections").attr("deque");
    m.attr("contextmanager") = py::module_::import("contextlib").attr("contextmanager");
    m.attr("jinja2") = py::module_::import("jinja2");

    // Make setuptools on Windows take the compiler and SDK of the current
    // environment (a developer prompt) instead of searching for Visual Studio.
    py::object environ = py::module_::import("os").attr("environ");
    environ["DISTUTILS_USE_SDK"] = "1";
    environ["MSSdk"] = "1";

    tarnel::create_template_env(m);
    tarnel::register_render_setup_content(m, tarnel::kExtensionTemplate);
    tarnel::register_change_dir(m);
    tarnel::register_path_file_dict(m);
    tarnel::register_build_cython_extensions(m);
    tarnel::register_build_file(m);
}
