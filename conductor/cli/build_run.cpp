// The command line's builds: one conductor pipeline per interpreter and per remote server, each outcome kept.
#include <chrono>

#include "common/messages.hpp"
#include "common/text_files.hpp"
#include "conductor/cli/command_line.hpp"
#include "conductor/index_lookup.hpp"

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
    if (!request.abi3.is_none()) config["abi3"] = request.abi3;
    // Only what differs from the compiler's defaults, so a configuration stays as short as
    // the options given.
    if (!request.stubs) config["stubs"] = false;
    if (!request.exclude.empty()) config["exclude"] = request.exclude;
    return config;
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

// What the upload client printed during one server's exchange, kept while it goes on to the
// console: a failed build's answer and log tail are read back from it for the report.
class ConsoleCopy {
public:
    ConsoleCopy() : sys_(py::module_::import("sys")) {
        console_ = sys_.attr("stdout");
        copy_ = py::module_::import("io").attr("StringIO")();
        PySys_SetObject("stdout", copy_.ptr());
    }
    ~ConsoleCopy() {
        if (console_) PySys_SetObject("stdout", console_.ptr());
    }
    ConsoleCopy(const ConsoleCopy&) = delete;
    ConsoleCopy& operator=(const ConsoleCopy&) = delete;

    // Puts the console back, writes what was printed to it and returns that text.
    py::str release() {
        PySys_SetObject("stdout", console_.ptr());
        py::str text = copy_.attr("getvalue")();
        console_.attr("write")(text);
        console_.attr("flush")();
        console_ = py::object();
        return text;
    }

private:
    py::module_ sys_;
    py::object console_, copy_;
};

struct RemoteFailure {
    py::object reason = py::none();
    py::object log_tail = py::none();
};

// The server's reason (from its answer, the line before "远程构建失败: ") and the log tail
// printed under that line.
RemoteFailure remote_failure(const py::str& printed) {
    RemoteFailure failure;
    py::list lines = printed.attr("splitlines")();
    const std::string indent = messages::kLogTailIndent;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        py::str line = lines[i];
        if (truthy(line.attr("startswith")("远程构建失败: ")) && i > 0) {
            try {
                py::object answer = py::module_::import("json").attr("loads")(lines[i - 1]);
                if (py::isinstance<py::dict>(answer) && py::isinstance<py::str>(answer.attr("get")("reason")))
                    failure.reason = answer.attr("get")("reason");
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_ValueError)) throw;
            }
        }
        if (!line.equal(py::str(messages::kLogTailHeading))) continue;
        py::list tail;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            py::str entry = lines[j];
            if (!truthy(entry.attr("startswith")(indent))) break;
            tail.append(entry[py::slice(static_cast<Py_ssize_t>(indent.size()), static_cast<Py_ssize_t>(py::len(entry)), 1)]);
        }
        failure.log_tail = py::str("\n").attr("join")(tail);
    }
    return failure;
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
            // Two builds of the same inputs give the same digest: a user can hold a build
            // server's wheel against a local build.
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
        ConsoleCopy console;
        try {
            py::object result = globals["TarnelConductor"]().attr("_build_ext_wheel")(config, true);
            py::object failures = result[py::int_(1)];
            outcome.ok = !truthy(failures);
        } catch (py::error_already_set& error) {
            if (!is_build_error(error)) throw;
            outcome.detail = error_text(error);
        }
        if (!outcome.ok && outcome.detail.is_none()) {
            RemoteFailure failure = remote_failure(console.release());
            outcome.log_tail = failure.log_tail;
            outcome.detail = failure.reason.is_none()
                                 ? py::str("the server refused a file or the build (its console says why)")
                                 : py::str("the server's build failed: ") + py::str(failure.reason);
        } else {
            console.release();
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

std::vector<StepOutcome> upload_built_wheels(const ModuleGlobals& globals, const std::vector<BuildOutcome>& builds) {
    py::list wheel_paths;
    for (const BuildOutcome& build : builds)
        if (!build.wheel.is_none()) wheel_paths.append(build.wheel);
    return publish_wheels(globals, wheel_paths);
}

}  // namespace tarnel::conductor
