// The command line's builds: one conductor pipeline per interpreter and per remote server, each outcome kept.
#include <chrono>

#include "common/text_files.hpp"
#include "conductor/command_line.hpp"

namespace tarnel::conductor {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The configuration the pipelines read, for the given interpreters and servers.
py::dict pipeline_config(const BuildRequest& request, const py::object& python_config,
                         const py::object& url_config) {
    py::dict config;
    config["name"] = request.name;
    config["sources"] = request.sources;
    config["target_path"] = request.target_path;
    config["clear"] = py::bool_(request.clear);
    config["setup_config"] = request.setup_config;
    config["python_config"] = python_config;
    config["url_config"] = url_config;
    // Only what differs from the compiler's defaults, so a configuration stays as short as
    // the options given.
    if (!request.stubs) config["stubs"] = false;
    if (!request.exclude.empty()) config["exclude"] = request.exclude;
    return config;
}

// The wheel's sha256 in hex: two builds of the same inputs give the same one, so a user can
// hold a build server's wheel against a local build.
py::str file_sha256(const py::object& path) {
    py::object digest = py::module_::import("hashlib").attr("sha256")();
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    with_open_file(file, [&](const py::object& opened) {
        while (true) {
            py::bytes block = opened.attr("read")(1 << 20);
            if (py::len(block) == 0) break;
            digest.attr("update")(block);
        }
        return py::none();
    });
    return digest.attr("hexdigest")();
}

// Extension modules inside a wheel: what the compile step really delivered, for any interpreter's suffix.
py::int_ compiled_module_count(const py::object& wheel_path) {
    py::object archive = py::module_::import("zipfile").attr("ZipFile")(wheel_path);
    py::list names =
        with_open_file(archive, [](const py::object& opened) { return opened.attr("namelist")(); });
    std::size_t count = 0;
    py::tuple suffixes = py::make_tuple(".so", ".pyd");
    for (py::handle name : names)
        if (truthy(name.attr("endswith")(suffixes))) ++count;
    return py::int_(count);
}

// Errors of the build itself are outcomes; an interrupt or exit request still ends the run.
bool is_build_error(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

}  // namespace

py::str error_text(const py::error_already_set& error) {
    return py::str("{}: {}").format(py::type::of(error.value()).attr("__name__"), error.value());
}

std::vector<BuildOutcome> build_locally(const ModuleGlobals& globals, const BuildRequest& request) {
    std::vector<BuildOutcome> outcomes;
    for (const py::object& python : request.pythons) {
        BuildOutcome outcome;
        outcome.python = python;
        py::list python_config;
        python_config.append(python);
        py::dict config = pipeline_config(request, python_config, py::none());
        auto start = std::chrono::steady_clock::now();
        try {
            py::object conductor = globals["TarnelConductor"]();
            py::object wheel_paths;
            if (request.plain) wheel_paths = conductor.attr("_build_wheel")(config);
            else wheel_paths = conductor.attr("_build_ext_wheel")(config)[py::int_(0)];
            outcome.wheel = wheel_paths[py::int_(0)];
            outcome.size = globals["os"].attr("path").attr("getsize")(outcome.wheel);
            outcome.sha256 = file_sha256(outcome.wheel);
            outcome.modules = compiled_module_count(outcome.wheel);
        } catch (py::error_already_set& error) {
            if (!is_build_error(error)) throw;
            outcome.wheel = py::none();
            outcome.error = error_text(error);
        }
        outcome.seconds = seconds_since(start);
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

std::vector<StepOutcome> build_remotely(const ModuleGlobals& globals, const BuildRequest& request) {
    std::vector<StepOutcome> outcomes;
    for (const py::object& url : request.servers) {
        StepOutcome outcome;
        outcome.subject = url;
        py::list url_config;
        url_config.append(url);
        // No interpreter listed: nothing is built here again, only the server's build runs.
        py::dict config = pipeline_config(request, py::none(), url_config);
        try {
            py::object result = globals["TarnelConductor"]().attr("_build_ext_wheel")(config, true);
            py::object failures = result[py::int_(1)];
            outcome.ok = !truthy(failures);
            if (!outcome.ok)
                outcome.detail = py::str("the server refused a file or the build (its console says why)");
        } catch (py::error_already_set& error) {
            if (!is_build_error(error)) throw;
            outcome.detail = error_text(error);
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

}  // namespace tarnel::conductor
