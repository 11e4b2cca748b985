// The plain pipeline (pack the sources) and the compiled one (compile, pack, hand to remote servers).
#include "conductor/conductor.hpp"

namespace tarnel::conductor {

namespace {

// The configuration keys both pipelines read, each with the dictionary's get.
struct BuildSettings {
    py::object name, sources, target_path, clear, setup_config, python_config;

    explicit BuildSettings(const py::object& config)
        : name(config.attr("get")("name")),
          sources(config.attr("get")("sources")),
          target_path(config.attr("get")("target_path")),
          clear(config.attr("get")("clear")),
          setup_config(config.attr("get")("setup_config")),
          python_config(config.attr("get")("python_config")) {}

    // The compiler's and packer's common keywords, with `python` only when an
    // interpreter is named; without it they build with the running interpreter.
    py::dict keywords(const py::object& sources_arg, const py::object* python) const {
        py::dict named;
        named["sources"] = sources_arg;
        named["name"] = name;
        if (python) named["python"] = *python;
        named["target_path"] = target_path;
        named["clear"] = clear;
        return named;
    }

    py::object version() const { return setup_config.attr("get")("version"); }
};

// Compiles the sources, then packs the compiled tree; returns the wheel path.
py::object compile_and_pack(const ModuleGlobals& g, const BuildSettings& s, const py::object* python) {
    py::object ext_path = call_with_keywords(g["build_cython_extensions"], s.keywords(s.sources, python));
    return call_with_keywords(g["build_cython_wheel"], s.keywords(ext_path, python), s.setup_config);
}

// Last step of both pipelines, through self so that a subclass or instance can replace it.
void keep_library_copy(const py::object& self, const BuildSettings& s) {
    py::object save = self.attr("_save_lib");
    save(s.sources, s.target_path, s.name, s.version());
}

}  // namespace

py::list build_wheel(const ModuleGlobals& g, const py::object& self, const py::object& config) {
    BuildSettings s(config);
    py::list wheel_paths;
    if (truthy(s.python_config)) {
        for (py::handle entry : s.python_config) {
            py::object python = py::reinterpret_borrow<py::object>(entry);
            wheel_paths.append(
                call_with_keywords(g["build_cython_wheel"], s.keywords(s.sources, &python), s.setup_config));
        }
    } else {
        wheel_paths.append(
            call_with_keywords(g["build_cython_wheel"], s.keywords(s.sources, nullptr), s.setup_config));
    }
    keep_library_copy(self, s);
    return wheel_paths;
}

py::tuple build_ext_wheel(const ModuleGlobals& g, const py::object& self, const py::object& config,
                          const py::object& fast) {
    BuildSettings s(config);
    py::object url_config = config.attr("get")("url_config");
    py::list wheel_paths;
    py::list failures;

    // "self" means: once, with the running interpreter. Any other true value lists
    // interpreters, and each gets its own compile of the sources.
    if (s.python_config.equal(py::str("self"))) {
        wheel_paths.append(compile_and_pack(g, s, nullptr));
    } else if (truthy(s.python_config)) {
        for (py::handle entry : s.python_config) {
            py::object python = py::reinterpret_borrow<py::object>(entry);
            wheel_paths.append(compile_and_pack(g, s, &python));
        }
    }

    // One fresh event loop per server, one server after another.
    if (truthy(url_config) && truthy(fast)) {
        for (py::handle url : url_config) {
            py::object run = g["asyncio"].attr("run");
            py::object exchange = g["send_app"](s.sources, s.name, s.version(), url, config);
            py::object result = run(exchange);
            if (!truthy(result)) failures.append(py::make_tuple(s.name, url));
        }
    }

    keep_library_copy(self, s);
    return py::make_tuple(wheel_paths, failures);
}

}  // namespace tarnel::conductor
