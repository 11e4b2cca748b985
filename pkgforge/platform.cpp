// `_PLATFORM_MAP`, its fallback pair and the lookup of the running platform.
#include "pkgforge/platform.hpp"

#include "common/module_globals.hpp"

namespace tarnel {

void create_platform_map(py::module_& m) {
    // Every tag names x86-64: the tag follows sys.platform only, not the processor.
    py::dict platform_map;
    platform_map["win32"] = py::make_tuple("win_amd64", "Microsoft :: Windows");
    platform_map["darwin"] = py::make_tuple("macosx_10_9_x86_64", "MacOS :: MacOS X");
    platform_map["linux"] = py::make_tuple("manylinux2014_x86_64", "POSIX :: Linux");
    m.attr("_PLATFORM_MAP") = platform_map;
    m.attr("_DEFAULT_PLATFORM") = py::make_tuple("any", "OS Independent");
}

void register_get_platform_info(py::module_& m) {
    // Names are looked up in the module's globals at each call, as Python code would,
    // so a replaced `_PLATFORM_MAP` or a patched `sys.platform` takes effect.
    ModuleGlobals globals(m);
    m.def(
        "_get_platform_info",
        [globals]() {
            py::object platform = globals["sys"].attr("platform");
            return globals["_PLATFORM_MAP"].attr("get")(platform, globals["_DEFAULT_PLATFORM"]);
        },
        "_get_platform_info()");
}

}  // namespace tarnel
