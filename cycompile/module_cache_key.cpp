// Module cache keys: everything that decides a module's bytes, from the interpreter to the source.
#include "cycompile/module_cache.hpp"

#include "common/interpreter_facts.hpp"
#include "common/python_idioms.hpp"
#include "cycompile/module_cache_io.hpp"

namespace tarnel {

using module_cache_io::read_bytes;
using module_cache_io::sha256_hex;

namespace {

// Changes whenever the entry format or the meaning of a key changes, so old entries miss.
constexpr const char* kKeyFormat = "tarnel_build module cache 2";

// What setuptools and the C compiler read from the environment (the compiler command and
// its flags above all, as distcc is named there), and where the child finds Cython and
// setuptools: each may change the bytes of a module.
constexpr const char* kCompilerVariables[] = {
    "CC", "CXX", "CPP", "LDSHARED", "LDCXXSHARED", "AR", "ARFLAGS", "CFLAGS", "CPPFLAGS",
    "CXXFLAGS", "LDFLAGS", "ARCHFLAGS", "CCSHARED", "MACOSX_DEPLOYMENT_TARGET", "SDKROOT",
    "_PYTHON_HOST_PLATFORM", "SETUPTOOLS_USE_DISTUTILS", "SETUPTOOLS_EXT_SUFFIX", "PYTHONPATH",
    "CPATH", "C_INCLUDE_PATH", "LIBRARY_PATH", "DISTUTILS_USE_SDK", "MSSdk", "INCLUDE", "LIB",
};

// The version of the distribution the child would import first from `search_path`.
py::str distribution_version(const char* name, const py::list& search_path) {
    auto metadata = py::module_::import("importlib.metadata");
    for (py::handle dist : metadata.attr("distributions")(py::arg("name") = name,
                                                          py::arg("path") = search_path))
        return py::str(dist.attr("version"));
    return py::str("none");
}

// The child's module search path as far as Cython and setuptools are concerned: PYTHONPATH,
// then the interpreter's own site-packages.
py::list package_search_path(const py::dict& facts) {
    auto os = py::module_::import("os");
    py::list search_path;
    py::object pythonpath = os.attr("environ").attr("get")("PYTHONPATH", "");
    for (py::handle entry : pythonpath.attr("split")(os.attr("pathsep")))
        if (truthy(entry)) search_path.append(entry);
    for (const char* scheme_path : {"purelib", "platlib"}) {
        py::object value = facts[scheme_path];
        if (!value.is_none()) search_path.append(value);
    }
    return search_path;
}

}  // namespace

ModuleCache::ModuleCache(py::object cache_dir, std::int64_t limit, const ModuleGlobals& globals,
                         const py::object& template_name, const py::object& python,
                         const std::optional<abi3::Choice>& abi)
    : cache_dir_(std::move(cache_dir)), limit_(limit), interpreter_digest_(py::none()), ext_suffix_(py::none()) {
    if (cache_dir_.is_none()) return;
    auto os = py::module_::import("os");
    py::dict probe;
    py::str template_source;
    try {
        // The whole configuration of the interpreter: version, extension suffix, its own
        // compiler flags and paths, from the interpreter's one probe (-P -I: nothing from the
        // current directory or the user).
        probe = interpreter_facts(python);
        py::object env = globals["_env"];
        template_source = env.attr("loader").attr("get_source")(env, template_name)[py::int_(0)];
    } catch (py::error_already_set& error) {
        // Whatever keeps the cache from being keyed keeps it off; the build itself reports
        // a missing interpreter or template where a build without the cache would.
        if (error.matches(PyExc_Exception)) return;
        throw;
    }
    if (!py::object(probe["returncode"]).equal(py::int_(0))) return;
    py::bytes listing_bytes = probe["listing"];
    py::list search_path = package_search_path(probe);
    // A stable-ABI build makes <module>.abi3.so whatever the interpreter's own suffix.
    ext_suffix_ = abi ? py::object(abi3::module_suffix()) : py::object(probe["ext_suffix"]);
    if (ext_suffix_.is_none()) return;

    py::dict compiler_environment;
    for (const char* variable : kCompilerVariables)
        compiler_environment[variable] = os.attr("environ").attr("get")(variable);

    interpreter_digest_ = sha256_hex(listing_bytes);
    py::list parts;
    parts.append(kKeyFormat);
    parts.append(os.attr("path").attr("abspath")(python));
    parts.append(interpreter_digest_);
    parts.append(distribution_version("Cython", search_path));
    parts.append(distribution_version("setuptools", search_path));
    parts.append(sha256_hex(template_source.attr("encode")("utf-8", "surrogateescape")));
    parts.append(compiler_environment);
    // The full API, or the Limited API of one minimum version ("abi3 3.11").
    parts.append(abi ? py::object(py::str("abi3 " + abi->version())) : py::object(py::none()));
    fixed_parts_ = parts;
}

py::object ModuleCache::key_for(const py::object& source, const py::str& module_name) const {
    if (!enabled()) return py::none();
    py::list parts(fixed_parts_);
    parts.append(module_name);
    parts.append(sha256_hex(read_bytes(source)));
    py::object text = py::module_::import("json").attr("dumps")(parts, py::arg("sort_keys") = true);
    return sha256_hex(text.attr("encode")("utf-8", "surrogateescape"));
}

}  // namespace tarnel
