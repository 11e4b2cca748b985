// Module pkgforge: packs one package directory into a platform wheel.
#include <pybind11/pybind11.h>

#include "common/change_dir.hpp"
#include "common/rendering.hpp"
#include "pkgforge/platform.hpp"
#include "pkgforge/wheel_audit.hpp"
#include "pkgforge/wheel_build.hpp"

namespace py = pybind11;

PYBIND11_MODULE(pkgforge, m) {
    // py::options applies only while this object lives. Without generated signatures, each
    // function's docstring, such as "_get_platform_info()", stands alone.
    py::options options;
    options.disable_function_signatures();

    // These modules become attributes of pkgforge itself, so functions that look names up in the
    // module's globals at call time, such as sys in _get_platform_info, find them there.
    for (const char* name : {"os", "shutil", "subprocess", "sys"})
        m.attr(name) = py::module_::import(name);
    m.attr("contextmanager") = py::module_::import("contextlib").attr("contextmanager");
    m.attr("jinja2") = py::module_::import("jinja2");

    tarnel::create_template_env(m);
    tarnel::create_platform_map(m);
    tarnel::register_render_setup_content(m, "setup_wheel_template.j2");
    tarnel::register_change_dir(m);
    tarnel::register_get_platform_info(m);
    tarnel::register_audit_decision(m);
    tarnel::register_build_cython_wheel(m);
}
