// A build in a child process: started with multiprocessing's spawn context, its outcome sent back on a pipe.
//
// A child of its own per build, rather than a worker thread: the build switches the current
// directory while its compilers run, a crash of the build (or of a compiler plugin it loads)
// cannot take the server down, and stopping the server can end the whole build at once by
// signalling the child's process group.
#include "farmserver/build_child.hpp"

#include "common/build_outputs.hpp"
#include "common/finally.hpp"
#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "farmserver/log_tail.hpp"
#include "farmserver/stale_parts.hpp"

namespace tarnel {

namespace {

// What the child needs, and nothing of the server's state: it is pickled into the child,
// which imports the server module again and builds with that module's `build_class`.
struct BuildJob {
    std::string module_name;
    py::object package_dir;
    py::object config;
};

py::list file_names(const py::list& paths) {
    py::object basename = py::module_::import("os").attr("path").attr("basename");
    py::list names;
    for (py::handle path : paths) names.append(basename(path));
    return names;
}

// Runs in the child. The build's wheels are published through the conductor's own upload,
// which here also tells which wheels the index did not take.
py::dict build_in_child(const BuildJob& job) {
    py::dict outcome;
    py::dict log_marks = mark_build_logs(job.config["name"]);
    try {
        // A repeated build starts from the uploaded sources alone and gives the same wheel
        // as the first: the package directory is the build's target_path as well.
        remove_earlier_outputs(job.package_dir, job.config["name"]);
        remove_stale_part_files(job.package_dir);
        py::object conductor = py::module_::import(job.module_name.c_str()).attr("build_class");
        py::object upload_wheels = conductor.attr("_upload_wheels");
        py::list not_published;
        conductor.attr("_upload_pypi") = py::cpp_function(
            [upload_wheels, not_published](const py::object& wheel_paths) {
                not_published.attr("extend")(upload_wheels(wheel_paths));
            },
            py::arg("wheel_paths"));
        conductor.attr("build_ext_wheel_pypi_fastapi")(job.config);
        outcome["not_published"] = file_names(not_published);
    } catch (py::error_already_set& failure) {
        outcome["error"] = failure.type().attr("__qualname__");
        outcome["message"] = py::str(failure.value());
        // What the build logged, raw: the server blanks and bounds it for the answer.
        outcome["log_text"] = appended_log_text(log_marks);
    }
    return outcome;
}

void run_job(const BuildJob& job, const py::object& writer) {
    auto os = py::module_::import("os");
    // A session of its own: the server's stop signals the child's whole process group, and
    // Ctrl-C at the server's terminal reaches the server alone, which then ends the build.
    os.attr("setsid")();
    // The commands the build runs through a shell would otherwise inherit the pipe and keep
    // the server waiting after a crash of the child.
    os.attr("set_inheritable")(writer.attr("fileno")(), false);
    py::dict outcome = build_in_child(job);
    writer.attr("send")(outcome);
    writer.attr("close")();
}

}  // namespace

void register_build_job(py::module_& m) {
    py::class_<BuildJob>(m, "_BuildJob")
        .def(py::init([](std::string module_name, py::object package_dir, py::object config) {
                 return BuildJob{std::move(module_name), std::move(package_dir), std::move(config)};
             }),
             py::arg("module_name"), py::arg("package_dir"), py::arg("config"))
        .def("__call__", &run_job, py::arg("writer"), "_BuildJob.__call__(self, writer)")
        .def(py::pickle(
            [](const BuildJob& job) { return py::make_tuple(job.module_name, job.package_dir, job.config); },
            [](const py::tuple& state) {
                return BuildJob{state[0].cast<std::string>(), state[1], state[2]};
            }));
}

BuildChild start_build_child(const std::string& module_name, const py::object& package_dir,
                             const py::object& config) {
    py::object context = py::module_::import("multiprocessing").attr("get_context")("spawn");
    py::tuple pipe = context.attr("Pipe")(py::arg("duplex") = false);
    py::object reader = pipe[0];
    py::object writer = pipe[1];
    py::object build_job = ModuleGlobals(module_name)["_BuildJob"];
    py::object job = build_job(module_name, package_dir, config);
    py::object process = context.attr("Process")(py::arg("target") = job, py::arg("args") = py::make_tuple(writer),
                                                 py::arg("name") = py::str("build ") + py::str(config["name"]));
    try {
        process.attr("start")();
    } catch (...) {
        reader.attr("close")();
        writer.attr("close")();
        throw;
    }
    // Only the child writes: with the server's copy closed, a child that dies unreported
    // ends the wait with EOFError.
    writer.attr("close")();
    return {process, reader};
}

// Ends a build at once with every process it started: its children (compilers, the frontend,
// the sandboxes around them) are all in the build's own process group.
void kill_build_child(const py::object& process) {
    auto os = py::module_::import("os");
    try {
        os.attr("killpg")(process.attr("pid"), py::module_::import("signal").attr("SIGKILL"));
    } catch (py::error_already_set& failure) {
        // Before its setsid the child leads no group yet: it is killed alone below.
        if (!failure.matches(PyExc_ProcessLookupError)) throw;
    }
    process.attr("kill")();
}

py::object child_waiter(const BuildChild& child, double time_limit) {
    py::object process = child.process;
    py::object reader = child.reader;
    return py::cpp_function([process, reader, time_limit]() -> py::object {
        py::object outcome = finally(
            [&]() -> py::object {
                try {
                    if (!truthy(reader.attr("poll")(time_limit))) {
                        kill_build_child(process);
                        py::dict timed_out;
                        timed_out["time_limit"] = time_limit;
                        return timed_out;
                    }
                    return reader.attr("recv")();
                } catch (py::error_already_set& failure) {
                    if (!failure.matches(PyExc_EOFError)) throw;
                    return py::none();
                }
            },
            [&] { reader.attr("close")(); });
        process.attr("join")();
        return outcome;
    });
}

void terminate_build_child(const py::object& process) {
    if (process.is_none() || !truthy(process.attr("is_alive")())) return;
    auto os = py::module_::import("os");
    auto signal = py::module_::import("signal");
    py::object pid = process.attr("pid");
    try {
        os.attr("killpg")(pid, signal.attr("SIGTERM"));
    } catch (py::error_already_set& failure) {
        // Before its setsid the child leads no group yet: it is signalled alone below.
        if (!failure.matches(PyExc_ProcessLookupError)) throw;
    }
    process.attr("terminate")();
}

}  // namespace tarnel
