// main: the `tarnel-build` click group (wheel, publish, config) that drives the conductor from the shell.
#include <chrono>
#include <optional>
#include <string>

#include "common/abi3.hpp"
#include "conductor/abi3_choice.hpp"
#include "conductor/cli/command_line.hpp"

namespace tarnel::conductor {

namespace {

// The "\b" line tells click not to rewrap the paragraph after it, so the example commands keep
// their own line breaks.
constexpr const char* kWheelHelp =
    "Build the compiled wheel(s) of the package directory SRC.\n\n"
    "One wheel per --python interpreter (the running one by default), written to "
    "DIR/dist/NAME. The metadata comes from the [project] table of the pyproject.toml beside "
    "SRC (or inside it); --version overrides the file and is required without one. Build logs "
    "are appended to logs/ in the current directory.\n\n"
    "Exit status: 0 when every wheel was built, 1 otherwise, 2 for a usage error.\n\n"
    "With --abi3 3.X, one stable-ABI wheel (cp3X-abi3-<platform>) instead: every module is "
    "compiled for the Limited API of 3.X by the lowest --python that is at least 3.X, and the "
    "wheel passes abi3audit before it is kept.\n\n"
    "Example:\n\n"
    "\b\n"
    "    tarnel-build wheel src/mypkg --python python3.12 --python python3.13\n"
    "    tarnel-build wheel src/mypkg --abi3 3.11\n";

// The exit status described here follows RunReport::succeeded, which run_build checks after
// printing the report.
constexpr const char* kPublishHelp =
    "Build the wheel(s) of SRC like `wheel`, then upload each with `twine upload`.\n\n"
    "The index and the login come from twine's environment (TWINE_REPOSITORY_URL, "
    "TWINE_USERNAME, TWINE_PASSWORD) or ~/.pypirc. Each --server URL also builds the package "
    "on that build server, which uploads its own wheel. Nothing is handed on or uploaded when "
    "a local build fails.\n\n"
    "Exit status: 0 when every wheel was built, every server succeeded and every upload "
    "succeeded, 1 otherwise, 2 for a usage error.\n\n"
    "Example:\n\n"
    "\b\n"
    "    TWINE_REPOSITORY_URL=https://index.example/legacy/ \\\n"
    "        tarnel-build publish src/mypkg --server http://build-host:5000 --json\n";

constexpr const char* kConfigHelp =
    "Print the build configuration form as JSON, every key explained.\n\n"
    "Example:\n\n"
    "\b\n"
    "    tarnel-build config > build-config.json\n";

constexpr const char* kGroupHelp =
    "Compile Python packages with Cython into platform wheels and publish them.\n\n"
    "Example:\n\n"
    "\b\n"
    "    tarnel-build wheel src/mypkg\n"
    "    tarnel-build publish src/mypkg --server http://build-host:5000\n";

// With --json, standard output carries the document alone: everything the pipelines print
// goes to standard error meanwhile.
class StdoutToStderr {
public:
    // Swaps sys.stdout for sys.stderr only when active, and saves the original first. The
    // destructor then restores it even when a build throws, so the JSON document printed later
    // reaches the real standard output.
    explicit StdoutToStderr(bool active) : active_(active) {
        if (!active_) return;
        saved_ = py::module_::import("sys").attr("stdout");
        py::module_::import("sys").attr("stdout") = py::module_::import("sys").attr("stderr");
    }
    ~StdoutToStderr() {
        // Cannot fail: the name is a plain entry of the sys module's dictionary.
        if (active_) PySys_SetObject("stdout", saved_.ptr());
    }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    bool active_;
    py::object saved_;
};

// Turns click's tuple for a repeatable option into a vector. An option that was not given yields
// an empty vector.
std::vector<py::object> objects_of(const py::object& values) {
    std::vector<py::object> result;
    for (py::handle value : values) result.push_back(py::reinterpret_borrow<py::object>(value));
    return result;
}

// --abi3 3.X: one stable-ABI wheel, built by the lowest --python that can build it. Every
// reason it cannot be built is a usage error, found before anything is built.
void read_abi3(const py::object& click, const py::dict& options, BuildRequest& request) {
    // The checks run in this order: a malformed value, then a clash with --plain, then the choice
    // of interpreter. Exceptions derived from Exception that the chooser raises become usage
    // errors, while an interrupt or exit request still propagates. On success the interpreter list
    // shrinks to the chosen one, as BuildRequest's abi3 field expects.
    py::object value = options["abi3"];
    if (value.is_none()) return;
    if (auto text = abi3::problem(value)) usage_error(click, py::str("--" + *text));
    if (request.plain)
        usage_error(click, py::str("--abi3 compiles for the stable ABI: it cannot be combined with --plain"));
    std::optional<py::object> chosen;
    std::string reason;
    try {
        chosen = choose_abi3_interpreter(request.pythons, *abi3::parse(value), reason);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        usage_error(click, py::str("--abi3: " + py::str(error.value()).cast<std::string>()));
    }
    if (!chosen) usage_error(click, py::str("--abi3 " + value.cast<std::string>() + ": " + reason));
    request.pythons = {*chosen};
    request.abi3 = value;
}

BuildRequest read_request(const ModuleGlobals& globals, const py::object& click, const py::dict& options,
                          bool publishing) {
    py::object os_path = globals["os"].attr("path");
    BuildRequest request;
    // The normalized absolute path has no trailing separator, so for "src/mypkg/" basename gives
    // "mypkg" rather than "". That name is then matched against the project file.
    request.sources = os_path.attr("normpath")(os_path.attr("abspath")(options["src"]));
    request.name = os_path.attr("basename")(request.sources);
    request.plain = truthy(options["plain"]);
    // Both flags are stored inverted: --keep-scratch turns clear off, and --no-stubs turns stubs
    // off.
    request.clear = !truthy(options["keep_scratch"]);
    request.target_path = os_path.attr("abspath")(options["target"]);
    request.stubs = !truthy(options["no_stubs"]);
    request.exclude = py::list(options["exclude"]);
    request.pythons = objects_of(options["pythons"]);
    // Without --python, the build uses the interpreter running this command.
    if (request.pythons.empty()) request.pythons.push_back(py::module_::import("sys").attr("executable"));
    if (publishing) {
        request.servers = objects_of(options["servers"]);
        for (const py::object& url : request.servers) {
            std::string text = py::str(url);
            // rfind(prefix, 0) == 0 is a prefix test, so "build-host:5000" without a scheme is
            // refused before anything is built.
            if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0)
                usage_error(click,
                            py::str("--server takes an http:// or https:// address, not '" + text + "'"));
        }
        // Only checked when publishing, because only the publish command defines --server and so
        // has a "servers" option.
        if (request.plain && !request.servers.empty())
            usage_error(click,
                        py::str("--server builds compiled wheels only: it cannot be combined with --plain"));
    }
    // Must come after the interpreter list is filled, since the stable-ABI choice is made among
    // those interpreters, including the default one.
    read_abi3(click, options, request);
    // Read last, so that mistakes in the options are reported before any file is read. Every path
    // through project_setup_config either sets "version" or raises a usage error.
    request.setup_config = project_setup_config(click, request.sources, options["version"]);
    return request;
}

// One run of `wheel` or `publish`: builds, remote builds, uploads, then the report; exits 1
// unless every step succeeded.
void run_build(const ModuleGlobals& globals, const std::string& command, const py::dict& options) {
    // The command name selects publishing. Everything that can be a usage error is raised by
    // read_request, before any build starts.
    py::object click = globals["click"];
    bool publishing = command == "publish";
    BuildRequest request = read_request(globals, click, options, publishing);

    // The builds append their logs below the current directory and never create it.
    globals["os"].attr("makedirs")("logs", py::arg("exist_ok") = true);

    RunReport report;
    report.command = command;
    report.name = request.name;
    // Safe to index, because project_setup_config sets "version" on every path that returns.
    report.version = request.setup_config["version"];
    report.logs_dir = globals["os"].attr("path").attr("abspath")("logs");
    bool as_json = truthy(options["as_json"]);
    auto start = std::chrono::steady_clock::now();
    {
        // The redirection covers only the builds, remote builds and uploads. It ends at the
        // closing brace, before the report is echoed to the real standard output.
        StdoutToStderr quiet(as_json);
        report.builds = build_locally(globals, request);
        bool all_built = true;
        for (const BuildOutcome& build : report.builds) all_built = all_built && !build.wheel.is_none();
        if (publishing) {
            // Servers and uploads run only when each local build produced a wheel. Otherwise the
            // skip flag is set, which makes succeeded() false.
            if (all_built) {
                report.servers = build_remotely(globals, request);
                report.uploads = upload_built_wheels(globals, report.builds);
            } else {
                report.skipped_after_failure = true;
            }
        }
    }
    // The time covers the building and publishing steps only, not the reading of arguments and the
    // project file.
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    py::object echo = click.attr("echo");
    if (as_json) {
        echo(py::module_::import("json").attr("dumps")(report_document(report), py::arg("indent") = 2));
    } else {
        for (const std::string& line : summary_lines(report)) echo(py::str(line));
    }
    // Click's context exit ends the command with status 1, after the report has been printed.
    if (!report.succeeded()) click.attr("get_current_context")().attr("exit")(1);
}

// With ensure_ascii false, non-ASCII explanations stay readable. Any value JSON cannot encode is
// passed to list(), which turns sets into lists.
void print_config_form(const py::object& click) {
    py::object text = py::module_::import("json").attr("dumps")(
        build_config(), py::arg("ensure_ascii") = false, py::arg("indent") = 2,
        // The form shows some values as sets; JSON has lists for them.
        py::arg("default") = py::module_::import("builtins").attr("list"));
    click.attr("echo")(text);
}

// The second name of "--python", "--server" and "--json" sets the keyword the callback receives:
// pythons, servers and as_json. Repeatable options arrive as tuples. The parameters appear in the
// help in this order.
py::list build_params(const py::object& click, bool publishing) {
    py::list params;
    params.append(click.attr("Argument")(
        py::make_tuple("src"),
        py::arg("type") = click.attr("Path")(py::arg("exists") = true, py::arg("file_okay") = false)));
    params.append(click.attr("Option")(py::make_tuple("--plain"), py::arg("is_flag") = true,
                                       py::arg("help") = "Pack the plain sources instead of compiling them."));
    params.append(click.attr("Option")(
        py::make_tuple("--python", "pythons"), py::arg("multiple") = true, py::arg("metavar") = "PY",
        py::arg("help") = "Interpreter to build with, once per wheel (repeatable; default: the running one)."));
    // The default is relative to the current directory and is made absolute in read_request.
    params.append(click.attr("Option")(py::make_tuple("--target"), py::arg("default") = "./tarnel-out",
                                       py::arg("show_default") = true, py::arg("metavar") = "DIR",
                                       py::arg("help") = "Output directory (DIR/dist, DIR/ext, DIR/lib)."));
    params.append(click.attr("Option")(
        py::make_tuple("--no-stubs"), py::arg("is_flag") = true,
        py::arg("help") = "Write no .pyi type stubs beside the compiled modules (hand-written ones still ship)."));
    params.append(click.attr("Option")(
        py::make_tuple("--exclude"), py::arg("multiple") = true, py::arg("metavar") = "GLOB",
        py::arg("help") = "Ship the modules whose path inside the package matches GLOB (such as "
                          "mypkg/plugins/*) as source, not compiled (repeatable)."));
    params.append(click.attr("Option")(py::make_tuple("--keep-scratch"), py::arg("is_flag") = true,
                                       py::arg("help") = "Keep the scratch directory DIR/tmp."));
    params.append(click.attr("Option")(py::make_tuple("--version"), py::arg("metavar") = "V",
                                       py::arg("help") = "Package version (overrides pyproject.toml)."));
    params.append(click.attr("Option")(
        py::make_tuple("--abi3"), py::arg("metavar") = "3.X",
        py::arg("help") = "Build one stable-ABI wheel (cp3X-abi3) for CPython 3.X and newer, with the "
                          "lowest --python that is at least 3.X (3.11 or newer)."));
    // Only the publish command has --server. The wheel command's options therefore lack "servers",
    // which read_request reads only when publishing.
    if (publishing)
        params.append(click.attr("Option")(
            py::make_tuple("--server", "servers"), py::arg("multiple") = true, py::arg("metavar") = "URL",
            py::arg("help") = "Also build on this build server, which uploads its own wheel (repeatable)."));
    params.append(click.attr("Option")(py::make_tuple("--json", "as_json"), py::arg("is_flag") = true,
                                       py::arg("help") = "Print the outcome as one JSON document."));
    return params;
}

// The callback copies globals and the command name. Click passes each parameter as a keyword,
// which arrives as the options dict of run_build.
py::object build_command(const ModuleGlobals& globals, const char* name, const char* help) {
    py::object click = globals["click"];
    std::string command = name;
    py::cpp_function callback([globals, command](py::kwargs options) { run_build(globals, command, options); },
                              py::name(name));
    return click.attr("Command")(name, py::arg("callback") = callback,
                                 py::arg("params") = build_params(click, command == "publish"),
                                 py::arg("help") = help);
}

}  // namespace

// Raises the UsageError instance with its own type. Click reports it with the usage line and exits
// with status 2, and the function never returns.
void usage_error(const py::object& click, const py::object& message) {
    py::object error = click.attr("UsageError")(message);
    raise(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error);
}

// Expects the module to already hold a "click" attribute. The group exposed as `main` holds the
// two build commands and config.
void register_command_line(py::module_& m) {
    ModuleGlobals globals(m);
    py::object click = m.attr("click");
    py::list commands;
    commands.append(build_command(globals, "wheel", kWheelHelp));
    commands.append(build_command(globals, "publish", kPublishHelp));
    // The config command takes no options: it only prints the form and never builds.
    py::cpp_function config_callback([click]() { print_config_form(click); }, py::name("config"));
    commands.append(click.attr("Command")("config", py::arg("callback") = config_callback,
                                          py::arg("help") = kConfigHelp));
    m.attr("main") = click.attr("Group")("tarnel-build", py::arg("commands") = commands,
                                         py::arg("help") = kGroupHelp);
}

}  // namespace tarnel::conductor
