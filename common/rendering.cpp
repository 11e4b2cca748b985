// Template environment and setup-script rendering, shared by the two build modules.
#include "common/rendering.hpp"

#include "common/module_globals.hpp"

namespace tarnel {

void create_template_env(py::module_& m) {
    auto os_path = py::module_::import("os").attr("path");
    auto jinja2 = py::module_::import("jinja2");
    py::object template_dir = os_path.attr("dirname")(m.attr("__file__"));
    m.attr("_TEMPLATE_DIR") = template_dir;
    m.attr("_env") = jinja2.attr("Environment")(
        py::arg("loader") = jinja2.attr("FileSystemLoader")(template_dir));
}

void register_render_setup_content(py::module_& m, std::string template_name) {
    // Through the module's globals, so a replaced `_env` is the one used.
    ModuleGlobals globals(m);
    m.def(
        "_render_setup_content",
        [globals, template_name](const py::object& context) {
            py::object env = globals["_env"];
            py::object tmpl = env.attr("get_template")(template_name);
            return tmpl.attr("render")(context);
        },
        py::arg("context"), "_render_setup_content(context)");
}

}  // namespace tarnel
