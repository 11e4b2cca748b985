// Module cache entries: keys, verified reads, atomic writes and trimming to a size limit.
#include "cycompile/module_cache.hpp"

#include "common/interpreter_facts.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"

namespace tarnel {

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

// Temporary files older than this were left by a process that died while writing.
constexpr double kStaleTemporarySeconds = 3600.0;

bool is_os_error(const py::error_already_set& error) { return error.matches(PyExc_OSError); }

py::str sha256_hex(const py::object& data) {
    return py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")();
}

py::bytes read_bytes(const py::object& path) {
    auto builtins = py::module_::import("builtins");
    return with_open_file(builtins.attr("open")(path, "rb"),
                          [](const py::object& f) { return py::bytes(f.attr("read")()); });
}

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
                         const py::object& template_name, const py::object& python)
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
    ext_suffix_ = probe["ext_suffix"];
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

py::object ModuleCache::entry_path(const py::object& key) const {
    auto os_path = py::module_::import("os").attr("path");
    py::str key_text = key;
    return os_path.attr("join")(cache_dir_, "modules", key_text[py::slice(0, 2, 1)], key_text);
}

py::object ModuleCache::restore(const py::object& key, const py::str& module_stem,
                                const py::object& directory) const {
    if (key.is_none()) return py::none();
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    py::object path = entry_path(key);
    py::bytes data;
    try {
        data = read_bytes(path);
    } catch (py::error_already_set& error) {
        if (is_os_error(error)) return py::none();
        throw;
    }
    py::object newline = data.attr("find")(py::bytes("\n"));
    const long header_end = newline.cast<long>();
    if (header_end < 0) return py::none();
    py::object header;
    try {
        header = py::module_::import("json").attr("loads")(data[py::slice(0, header_end, 1)]);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    py::bytes body = data[py::slice(header_end + 1, py::len(data), 1)];
    if (!py::isinstance<py::dict>(header)) return py::none();
    py::dict fields = header;
    py::object file = fields.attr("get")("file");
    // A damaged or foreign header must not name a file outside `directory` or another module.
    if (!py::isinstance<py::str>(file) || !file.equal(py::str(module_stem + py::str(ext_suffix_))))
        return py::none();
    if (!fields.attr("get")("size").equal(py::int_(py::len(body))) ||
        !fields.attr("get")("sha256").equal(sha256_hex(body)))
        return py::none();

    auto builtins = py::module_::import("builtins");
    with_open_file(builtins.attr("open")(os_path.attr("join")(directory, file), "wb"),
                   [&](const py::object& f) { f.attr("write")(body); });
    try {
        // Used now: the last to be evicted.
        os.attr("utime")(path);
    } catch (py::error_already_set& error) {
        if (!is_os_error(error)) throw;
    }
    return file;
}

void ModuleCache::store(const py::object& key, const py::object& path) const {
    if (key.is_none()) return;
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    if (!truthy(os_path.attr("basename")(path).attr("endswith")(ext_suffix_))) return;
    py::object temporary = py::none();
    try {
        py::bytes body = read_bytes(path);
        py::dict fields;
        fields["file"] = os_path.attr("basename")(path);
        fields["size"] = py::len(body);
        fields["sha256"] = sha256_hex(body);
        py::object header = py::module_::import("json").attr("dumps")(fields).attr("encode")("utf-8");
        py::object entry = entry_path(key);
        py::object entry_dir = os_path.attr("dirname")(entry);
        os.attr("makedirs")(entry_dir, py::arg("exist_ok") = true);
        // Beside the entry, so the rename stays on one file system and is atomic.
        py::tuple made = py::module_::import("tempfile")
                             .attr("mkstemp")(py::arg("dir") = entry_dir, py::arg("prefix") = ".tmp-");
        temporary = made[1];
        with_open_file(os.attr("fdopen")(made[0], "wb"), [&](const py::object& f) {
            f.attr("write")(header);
            f.attr("write")(py::bytes("\n"));
            f.attr("write")(body);
        });
        os.attr("replace")(temporary, entry);
    } catch (py::error_already_set& error) {
        if (!is_os_error(error)) throw;
        if (!temporary.is_none()) {
            try {
                os.attr("remove")(temporary);
            } catch (py::error_already_set& removal) {
                if (!is_os_error(removal)) throw;
            }
        }
    }
}

void ModuleCache::trim() const {
    if (!enabled()) return;
    auto os = py::module_::import("os");
    auto time = py::module_::import("time");
    py::object root = os.attr("path").attr("join")(cache_dir_, "modules");
    const double now = time.attr("time")().cast<double>();
    py::list entries;  // (last use, size, path)
    std::int64_t total = 0;
    // Other processes add and remove entries meanwhile: whatever vanishes is skipped.
    auto ignoring_os_errors = [](auto&& step) {
        try {
            step();
        } catch (py::error_already_set& error) {
            if (!is_os_error(error)) throw;
        }
    };
    ignoring_os_errors([&] {
        for (py::handle bucket : os.attr("scandir")(root)) {
            if (!truthy(bucket.attr("is_dir")())) continue;
            ignoring_os_errors([&] {
                for (py::handle entry : os.attr("scandir")(bucket.attr("path"))) {
                    ignoring_os_errors([&] {
                        py::object status = entry.attr("stat")();
                        const double modified = status.attr("st_mtime").cast<double>();
                        if (truthy(entry.attr("name").attr("startswith")(".tmp-"))) {
                            if (now - modified > kStaleTemporarySeconds)
                                os.attr("remove")(entry.attr("path"));
                            return;
                        }
                        const auto size = status.attr("st_size").cast<std::int64_t>();
                        entries.append(py::make_tuple(modified, size, entry.attr("path")));
                        total += size;
                    });
                }
            });
        }
    });
    if (total <= limit_) return;
    entries.attr("sort")();
    for (py::handle entry : entries) {
        if (total <= limit_) break;
        ignoring_os_errors([&] { os.attr("remove")(entry[py::int_(2)]); });
        total -= entry[py::int_(1)].cast<std::int64_t>();
    }
}

}  // namespace tarnel
