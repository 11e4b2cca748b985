// What a command line run reports: one JSON document for CI, or a short summary for people.
#include <cstdio>

#include "common/log_names.hpp"
#include "conductor/cli/command_line.hpp"

namespace tarnel::conductor {

namespace {

// Log files of this package's builds that exist, so that a failure points at the right ones.
py::list package_logs(const RunReport& report) {
    // Joins each of the two log kinds with the logs directory and the package name, and keeps only
    // the files that exist now. The list can be empty: the summary then points at the logs
    // directory instead. The logs belong to the package rather than to one interpreter, so every
    // failed build is given the same list.
    py::object os_path = py::module_::import("os").attr("path");
    py::list logs;
    for (const char* kind : {kExtLogKind, kWheelLogKind}) {
        py::object path = build_log_path(report.logs_dir, kind, report.name);
        if (truthy(os_path.attr("exists")(path))) logs.append(path);
    }
    return logs;
}

// Python's str() of any value, so a None version or error shows as "None" in the summary rather
// than failing.
std::string text_of(const py::object& value) { return py::str(value); }

// The format must take exactly one double. Output longer than 63 characters is cut off by
// snprintf.
std::string fixed(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string size_text(const py::object& size) {
    double bytes = size.cast<double>();
    if (bytes < 1024) return fixed(bytes, "%.0f B");
    if (bytes < 1024 * 1024) return fixed(bytes / 1024, "%.1f KiB");
    return fixed(bytes / (1024 * 1024), "%.1f MiB");
}

// The key names the subject field: "url" for a server, "wheel" for an upload. The step's detail
// becomes "error".
py::dict step_entry(const char* key, const StepOutcome& step) {
    py::dict entry;
    entry[key] = step.subject;
    entry["ok"] = py::bool_(step.ok);
    entry["error"] = step.detail;
    return entry;
}

// A failed build leaves modules as None, so it adds nothing. For example, two successful builds of
// 3 modules each give 6.
long long modules_compiled(const RunReport& report) {
    long long total = 0;
    for (const BuildOutcome& build : report.builds)
        if (!build.modules.is_none()) total += build.modules.cast<long long>();
    return total;
}

}  // namespace

// Empty server and upload lists count as success, so a `wheel` run succeeds when each build
// produced a wheel. A run skipped after a local failure always fails, even with no builds listed.
bool RunReport::succeeded() const {
    if (skipped_after_failure) return false;
    for (const BuildOutcome& build : builds)
        if (build.wheel.is_none()) return false;
    for (const StepOutcome& server : servers)
        if (!server.ok) return false;
    for (const StepOutcome& upload : uploads)
        if (!upload.ok) return false;
    return true;
}

// "ok" carries succeeded(), which also decides the exit status, so CI can read one field instead
// of checking every entry.
py::dict report_document(const RunReport& report) {
    py::dict document;
    document["command"] = report.command;
    document["ok"] = py::bool_(report.succeeded());
    document["name"] = report.name;
    document["version"] = report.version;
    document["seconds"] = report.seconds;
    document["modules_compiled"] = modules_compiled(report);
    document["logs"] = report.logs_dir;

    py::list wheels, builds;
    // Computed once before the loop: it depends only on the package name and the logs directory,
    // not on the build.
    py::list failed_logs = package_logs(report);
    for (const BuildOutcome& build : report.builds) {
        py::dict entry;
        entry["python"] = build.python;
        // A build's success is judged by its wheel, not by its error, which is the same rule
        // succeeded() uses.
        entry["ok"] = py::bool_(!build.wheel.is_none());
        entry["wheel"] = build.wheel;
        entry["size"] = build.size;
        entry["sha256"] = build.sha256;
        entry["modules"] = build.modules;
        entry["seconds"] = build.seconds;
        entry["error"] = build.error;
        // Only entries with an error get a "logs" key, so a successful entry has no such key at
        // all.
        if (!build.error.is_none()) entry["logs"] = failed_logs;
        builds.append(entry);
        if (!build.wheel.is_none()) wheels.append(build.wheel);
    }
    document["wheels"] = wheels;
    document["builds"] = builds;

    py::list servers, uploads;
    for (const StepOutcome& server : report.servers) {
        // A server's log_tail stays None unless its failed build printed one, so JSON readers must
        // accept null here.
        py::dict entry = step_entry("url", server);
        entry["log_tail"] = server.log_tail;
        servers.append(entry);
    }
    for (const StepOutcome& upload : report.uploads) uploads.append(step_entry("wheel", upload));
    document["servers"] = servers;
    document["uploads"] = uploads;
    document["skipped_after_failure"] = py::bool_(report.skipped_after_failure);
    return document;
}

std::vector<std::string> summary_lines(const RunReport& report) {
    std::vector<std::string> lines;
    std::size_t built = 0;
    for (const BuildOutcome& build : report.builds)
        if (!build.wheel.is_none()) ++built;
    // Header example: "tarnel-build wheel: mypkg 1.0, 1 of 2 wheel(s) built, 3 module(s) compiled,
    // 12.3 s".
    lines.push_back("tarnel-build " + report.command + ": " + text_of(report.name) + " " +
                    text_of(report.version) + ", " + std::to_string(built) + " of " +
                    std::to_string(report.builds.size()) + " wheel(s) built, " +
                    std::to_string(modules_compiled(report)) + " module(s) compiled, " +
                    fixed(report.seconds, "%.1f s"));
    py::list logs = package_logs(report);
    for (const BuildOutcome& build : report.builds) {
        if (!build.wheel.is_none()) {
            lines.push_back("  wheel   " + text_of(build.wheel) + "  (" + size_text(build.size) + ", " +
                            text_of(build.modules) + " module(s) compiled, " +
                            fixed(build.seconds, "%.1f s") + ")");
            lines.push_back("          sha256 " + text_of(build.sha256));
            continue;
        }
        lines.push_back("  FAILED  build with " + text_of(build.python) + ": " + text_of(build.error));
        // With no log file on disk, the directory is named instead, so a failure always points
        // somewhere.
        if (logs.empty()) lines.push_back("          logs: " + text_of(report.logs_dir));
        for (py::handle log : logs)
            lines.push_back("          log: " + text_of(py::reinterpret_borrow<py::object>(log)));
    }
    for (const StepOutcome& server : report.servers) {
        lines.push_back("  server  " + text_of(server.subject) + ": " +
                        (server.ok ? std::string("ok") : "FAILED, " + text_of(server.detail)));
        if (server.log_tail.is_none()) continue;
        lines.push_back("          the end of its build log:");
        // Each line of the tail is shown under a "| " margin, which keeps it apart from the
        // summary's own lines.
        for (py::handle line : server.log_tail.attr("split")("\n"))
            lines.push_back("          | " + text_of(py::reinterpret_borrow<py::object>(line)));
    }
    for (const StepOutcome& upload : report.uploads)
        lines.push_back("  upload  " + text_of(upload.subject) + ": " +
                        (upload.ok ? std::string("ok") : "FAILED, " + text_of(upload.detail)));
    if (report.skipped_after_failure)
        lines.push_back("  remote builds and uploads skipped: a local build failed");
    // The last line repeats succeeded(), the same test that sets the exit status of run_build.
    lines.push_back(report.succeeded() ? "ok" : "FAILED");
    return lines;
}

}  // namespace tarnel::conductor
