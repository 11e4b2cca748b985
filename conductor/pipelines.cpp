// The plain pipeline (pack the sources) and the compiled one (compile, pack, hand to remote servers).
#include "conductor/conductor.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/abi3.hpp"
#include "conductor/abi3_choice.hpp"
#include "pybridge/bridge.hpp"

namespace tarnel::conductor {

namespace {

namespace bridge = tarnel::bridge;

// The configuration keys both pipelines read, each with the dictionary's get.
struct PipelineConfig {
    py::object name, sources, target_path, clear, setup_config, python_config;

    explicit PipelineConfig(const py::object& config)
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

// The compiler's keywords: the common ones, then "stubs" and "exclude" when the configuration
// sets them (a configuration without them compiles with the compiler's defaults).
py::dict compiler_keywords(const PipelineConfig& settings, const py::object& config,
                           const py::object* python) {
    py::dict named = settings.keywords(settings.sources, python);
    for (const char* key : {"stubs", "exclude"}) {
        py::object value = config.attr("get")(key);
        if (!value.is_none()) named[key] = value;
    }
    return named;
}

// Compiles the sources, then packs the compiled tree; returns the wheel path. A stable-ABI
// build passes its "abi3" to both (and only then: without it they build as always).
py::object compile_and_pack(const ModuleGlobals& globals, const PipelineConfig& settings, const py::object& config,
                            const py::object* python, const py::object& abi3_value = py::none()) {
    py::dict compile_keywords = compiler_keywords(settings, config, python);
    if (!abi3_value.is_none()) compile_keywords["abi3"] = abi3_value;
    py::object ext_path = call_with_keywords(globals["build_cython_extensions"], compile_keywords);
    py::dict pack_keywords = settings.keywords(ext_path, python);
    if (!abi3_value.is_none()) pack_keywords["abi3"] = abi3_value;
    return call_with_keywords(globals["build_cython_wheel"], pack_keywords, settings.setup_config);
}

// One stable-ABI wheel for the whole of "python_config": with "self" the running interpreter
// builds it, else the lowest listed interpreter that can (a RuntimeError when none can).
py::object compile_and_pack_abi3(const ModuleGlobals& globals, const PipelineConfig& settings,
                                 const py::object& config, const py::object& abi3_value,
                                 const abi3::Choice& choice) {
    if (settings.python_config.equal(py::str("self")))
        return compile_and_pack(globals, settings, config, nullptr, abi3_value);
    std::vector<py::object> pythons;
    for (py::handle entry : settings.python_config) pythons.push_back(py::reinterpret_borrow<py::object>(entry));
    std::string reason;
    std::optional<py::object> python = choose_abi3_interpreter(pythons, choice, reason);
    if (!python)
        raise(PyExc_RuntimeError,
              ("no interpreter of python_config can build abi3 " + choice.version() + ": " + reason).c_str());
    return compile_and_pack(globals, settings, config, &*python, abi3_value);
}

// Every exchange on the running loop at once. gather keeps the exchanges' order, and with
// return_exceptions one that raises lets the others end instead of leaving them running.
bridge::Task gather_exchanges(py::object asyncio, py::list exchanges) {
    py::object gathering = asyncio.attr("gather")(*exchanges, py::arg("return_exceptions") = true);
    py::object results = co_await std::move(gathering);
    co_return results;
}

// send_app with every server of `urls` on one fresh event loop, so the remote step takes
// as long as the slowest server rather than the sum. The results follow `urls`; after all
// have ended, the exception of the earliest server that raised propagates, as a run of
// one server after another would have raised it.
py::list exchange_with_servers(const ModuleGlobals& globals, const PipelineConfig& settings,
                               const py::list& urls, const py::object& config) {
    py::object asyncio = globals["asyncio"];
    py::list exchanges;
    try {
        for (py::handle url : urls)
            exchanges.append(
                globals["send_app"](settings.sources, settings.name, settings.version(), url, config));
    } catch (...) {
        // The exchanges made so far never run: closed, they do not warn as never awaited.
        for (py::handle exchange : exchanges)
            if (py::hasattr(exchange, "close")) exchange.attr("close")();
        throw;
    }
    py::object all = bridge::make_coroutine(gather_exchanges(asyncio, exchanges), py::str("gather_exchanges"),
                                            py::str("_build_ext_wheel.<locals>.gather_exchanges"));
    py::list results(asyncio.attr("run")(all));
    py::object base_exception = py::module_::import("builtins").attr("BaseException");
    for (py::handle result : results)
        if (py::isinstance(result, base_exception)) throw bridge::error_from_exception(result);
    return results;
}

// Last step of both pipelines, through self so that a subclass or instance can replace it.
void keep_library_copy(const py::object& self, const PipelineConfig& settings) {
    py::object save = self.attr("_save_lib");
    save(settings.sources, settings.target_path, settings.name, settings.version());
}

}  // namespace

py::list build_wheel(const ModuleGlobals& globals, const py::object& self, const py::object& config) {
    PipelineConfig settings(config);
    py::list wheel_paths;
    if (truthy(settings.python_config)) {
        for (py::handle entry : settings.python_config) {
            py::object python = py::reinterpret_borrow<py::object>(entry);
            wheel_paths.append(
                call_with_keywords(globals["build_cython_wheel"], settings.keywords(settings.sources, &python),
                                   settings.setup_config));
        }
    } else {
        wheel_paths.append(
            call_with_keywords(globals["build_cython_wheel"], settings.keywords(settings.sources, nullptr),
                               settings.setup_config));
    }
    keep_library_copy(self, settings);
    return wheel_paths;
}

py::tuple build_ext_wheel(const ModuleGlobals& globals, const py::object& self, const py::object& config,
                          const py::object& fast) {
    PipelineConfig settings(config);
    py::object url_config = config.attr("get")("url_config");
    py::list wheel_paths;
    py::list failures;
    // "abi3": "3.X" builds one stable-ABI wheel instead of one wheel per interpreter.
    py::object abi3_value = config.attr("get")("abi3");
    const std::optional<abi3::Choice> abi = abi3::parse(abi3_value);

    // "self" means: once, with the running interpreter. Any other true value lists
    // interpreters, and each gets its own compile of the sources.
    if (abi) {
        if (truthy(settings.python_config))
            wheel_paths.append(compile_and_pack_abi3(globals, settings, config, abi3_value, *abi));
    } else if (settings.python_config.equal(py::str("self"))) {
        wheel_paths.append(compile_and_pack(globals, settings, config, nullptr));
    } else if (truthy(settings.python_config)) {
        for (py::handle entry : settings.python_config) {
            py::object python = py::reinterpret_borrow<py::object>(entry);
            wheel_paths.append(compile_and_pack(globals, settings, config, &python));
        }
    }

    if (truthy(url_config) && truthy(fast)) {
        py::list urls(url_config);
        py::list results = exchange_with_servers(globals, settings, urls, config);
        for (std::size_t i = 0; i < urls.size(); ++i) {
            py::object url = urls[i];
            if (!truthy(results[i])) failures.append(py::make_tuple(settings.name, url));
        }
    }

    keep_library_copy(self, settings);
    return py::make_tuple(wheel_paths, failures);
}

}  // namespace tarnel::conductor
