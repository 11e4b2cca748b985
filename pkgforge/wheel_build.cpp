// build_cython_wheel: copies a package tree into scratch, renders its setup script, runs the
// build frontend with the chosen interpreter and keeps the wheel that it made.
#include "pkgforge/wheel_build.hpp"

#include <optional>
#include <utility>

#include "common/abi3.hpp"
#include "common/build_outputs.hpp"
#include "common/finally.hpp"
#include "common/interpreter_facts.hpp"
#include "common/isolated_child.hpp"
#include "common/log_names.hpp"
#include "common/messages.hpp"
#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "common/sandbox.hpp"
#include "common/text_files.hpp"
#include "pkgforge/wheel_audit.hpp"
#include "pkgforge/abi3_audit.hpp"

namespace tarnel {

namespace {

using namespace pybind11::literals;

constexpr const char* kDefaultAuthor = "Tarnel";
constexpr const char* kDefaultAuthorEmail = "tarnel@example.com";
constexpr const char* kDefaultUrl = "https://example.com/tarnel";
constexpr const char* kDefaultContentType = "text/markdown";
constexpr const char* kDefaultVersion = "0.0.1";

// The build system that the frontend would pick without this file, named as setuptools'
// regular backend instead of its legacy one: the legacy backend puts the setup script's
// directory first on the module search path, and that directory holds the package being
// packed, so a package named like a module the backend imports later (wheel, Cython, csv...)
// would run in its place. The wheel comes out the same.
constexpr const char* kPyprojectToml =
    "[build-system]\n"
    "requires = [\"setuptools >= 40.8.0\"]\n"
    "build-backend = \"setuptools.build_meta\"\n";

// The caller's value for `key` when given and true, else the default. A false value
// (None, "", [], {}, 0) counts as not given, so metadata is never left blank.
py::object from_kwargs(const py::kwargs& kwargs, const char* key, py::object fallback) {
    if (kwargs.contains(key)) {
        py::object value = kwargs[key];
        if (truthy(value)) return value;
    }
    return fallback;
}

// "3.13" and "313" for the interpreter that will run the build, which need not be ours, from
// its one probe. An interpreter that refuses the probe's -P stops here with the isolation
// error, before anything is written.
std::pair<py::object, py::object> probe_python_version(const py::object& python) {
    py::dict facts = interpreter_facts(python);
    if (!py::object(facts["returncode"]).equal(py::int_(0))) isolated_python_command(python);
    py::object version = facts["version"];
    if (version.is_none())
        raise(PyExc_RuntimeError, py::str("the interpreter {!r} did not tell its version; it answered {!r}")
                                      .format(python, facts["answer"]));
    return {version, facts["nodot"]};
}

// What one build needs besides the module's globals.
struct WheelRequest {
    py::object sources;
    py::object name;
    py::object python;
    py::object target_path;
    py::object tmp_path;
    py::object plat_name;
    py::object operating_system;
    py::object python_version;
    py::object python_tag;
    py::object version;
    py::kwargs kwargs;
    Confinement confinement;
    std::optional<abi3::Choice> abi;  // set: a stable-ABI wheel, audited before it is kept
};

// The fields of a project's metadata that a build configuration has no key of its own for,
// by the name setup() gives them.
constexpr const char* kProjectMetadataFields[] = {
    "python_requires", "license", "license_expression", "classifiers", "keywords",
    "extras_require", "project_urls", "maintainer", "maintainer_email",
};

// The seventeen values the wheel template renders, in the template's order, then the project's
// own metadata. With "project_metadata" given (the command line reads it from the project's
// pyproject.toml) the metadata is the project's: a field it does not declare stays out of the
// wheel instead of taking a build script's placeholder.
py::dict setup_context(const WheelRequest& request, const py::object& package_copy) {
    auto os_path = py::module_::import("os").attr("path");
    py::list everything;
    everything.append("*");
    py::dict every_file;
    every_file[py::str("")] = everything;

    bool from_project = request.kwargs.contains("project_metadata") &&
                        !py::object(request.kwargs["project_metadata"]).is_none();
    auto placeholder = [&](py::object value) -> py::object {
        if (from_project) return py::none();
        return value;
    };

    py::dict context;
    context["name"] = request.name;
    context["version"] = request.version;
    context["author"] = from_kwargs(request.kwargs, "author", placeholder(py::str(kDefaultAuthor)));
    context["author_email"] =
        from_kwargs(request.kwargs, "author_email", placeholder(py::str(kDefaultAuthorEmail)));
    context["description"] = from_kwargs(request.kwargs, "description", placeholder(request.name));
    context["long_description"] = from_kwargs(request.kwargs, "long_description", placeholder(request.name));
    context["long_description_content_type"] = from_kwargs(
        request.kwargs, "long_description_content_type", placeholder(py::str(kDefaultContentType)));
    context["url"] = from_kwargs(request.kwargs, "url", placeholder(py::str(kDefaultUrl)));
    context["install_requires"] = from_kwargs(request.kwargs, "install_requires", py::list());
    context["package_data"] = from_kwargs(request.kwargs, "package_data", every_file);
    context["package_find_path"] = request.tmp_path;
    context["package_include"] = os_path.attr("basename")(package_copy);
    context["python_version"] = request.python_version;
    context["operating_system"] = request.operating_system;
    context["plat_name"] = request.plat_name;
    context["python_tag"] = request.python_tag;
    context["entry_points"] = from_kwargs(request.kwargs, "entry_points", py::dict());
    if (request.abi) {
        // Only for a stable-ABI wheel: its minimum version and the wheel tag beside "abi3".
        py::dict abi;
        abi["version"] = request.abi->version();
        abi["wheel_tag"] = request.abi->wheel_tag();
        context["abi3"] = abi;
    }

    // A build script's context stays the seventeen values it has always been.
    if (!from_project) return context;
    py::object given_object = request.kwargs["project_metadata"];
    if (!py::isinstance<py::dict>(given_object)) raise(PyExc_TypeError, "project_metadata must be a dict");
    py::dict given = given_object;
    py::dict project_metadata;
    for (const char* field : kProjectMetadataFields)
        if (given.contains(field) && truthy(given[field])) project_metadata[field] = given[field];
    context["from_project"] = py::bool_(true);
    context["project_metadata"] = project_metadata;
    return context;
}

// A scratch directory kept by an earlier call with `clear` false still holds that call's
// wheel. Left there, it sits beside the new one in the listing, and the call could hand
// back (and a pipeline publish) another version's wheel.
void remove_earlier_wheels(const py::object& tmp_dist_path) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    if (!truthy(os_path.attr("isdir")(tmp_dist_path))) return;
    py::list names = os.attr("listdir")(tmp_dist_path);
    for (py::handle file_name : names) {
        if (truthy(file_name.attr("endswith")(".whl")))
            os.attr("remove")(os_path.attr("join")(tmp_dist_path, file_name));
    }
}

// The wheel's log below the caller's current directory.
py::object wheel_log_path(const WheelRequest& request) {
    return build_log_path(current_logs_dir(), kWheelLogKind, request.name);
}

// Zip entry times of a wheel when the caller sets no SOURCE_DATE_EPOCH: 1980-01-01 00:00 UTC,
// the earliest time a zip entry can carry. The file times of a checkout say nothing about its
// contents, and the clock says even less: neither may change the bytes of a wheel.
constexpr const char* kDefaultSourceDateEpoch = "315532800";

// A wheel records each file's permission bits. Those of a checkout depend on the umask of
// whoever made it and on how it was copied: every packed file gets 0644, or 0755 when any
// execute bit was set (scripts keep being executable). Compiled modules always get 0755,
// as the linker makes them, whether compiled now or taken from the module cache.
bool is_compiled_module(const py::str& file_name) {
    return truthy(file_name.attr("endswith")(py::make_tuple(".so", ".pyd")));
}

void normalise_modes(const py::object& tree) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto stat = py::module_::import("stat");
    py::int_ any_execute = stat.attr("S_IXUSR") | stat.attr("S_IXGRP") | stat.attr("S_IXOTH");
    for (py::handle step : os.attr("walk")(tree)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
        os.attr("chmod")(entry[0], 0755);
        for (py::handle file_name : entry[2]) {
            py::object path = os_path.attr("join")(entry[0], file_name);
            if (truthy(os_path.attr("islink")(path))) continue;
            py::int_ mode = os.attr("stat")(path).attr("st_mode");
            bool executable = truthy(mode & any_execute) || is_compiled_module(py::str(file_name));
            os.attr("chmod")(path, executable ? 0755 : 0644);
        }
    }
}

// Runs `python -P -m build --wheel --no-isolation` in the scratch directory (as its `cwd=`,
// so this process's own directory never moves), its output appended to the caller's log
// file. The scratch directory holds the copied package: neither the frontend nor any Python
// it starts (the backend) may find modules there. Without isolation the frontend packs
// with the interpreter's own setuptools instead of installing it from an index for each
// build: no package of an index runs, a sandbox without network can pack, and the wheel is
// the same wherever that interpreter packs it (a local build and a build server's agree byte
// for byte).
void run_frontend(const WheelRequest& request) {
    auto os = py::module_::import("os");
    auto subprocess = py::module_::import("subprocess");
    py::object log_file = py::module_::import("builtins").attr("open")(wheel_log_path(request), "a");
    with_open_file(log_file, [&](const py::object& log) {
        py::list command = isolated_python_command(request.python);
        command.append("-m");
        command.append("build");
        command.append("--wheel");
        command.append("--no-isolation");
        py::list confined = confined_command(request.confinement, command, request.tmp_path);
        py::dict options;
        options["check"] = false;
        options["stdout"] = log;
        options["stderr"] = subprocess.attr("STDOUT");
        options["env"] = with_source_date_epoch(isolated_child_environ());
        // Files the backend writes (METADATA, WHEEL, RECORD) take their bits from the umask.
        if (py::str(os.attr("name")).equal(py::str("posix"))) options["umask"] = 022;
        options["cwd"] = request.tmp_path;
        py::object result = subprocess.attr("run")(confined, **options);
        if (py::object(result.attr("returncode")).not_equal(py::int_(0)))
            raise(PyExc_RuntimeError, messages::kWheelBuildFailed);
    });
}

// Everything between creating the scratch directory and copying the wheel out; returns
// the wheel's file name. The caller cleans up whatever way this ends.
py::object build_in_scratch(const ModuleGlobals& globals, const WheelRequest& request) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto shutil = py::module_::import("shutil");

    os.attr("makedirs")(request.tmp_path, "exist_ok"_a = true);
    py::object package_copy = os_path.attr("join")(request.tmp_path, request.name);
    if (truthy(os_path.attr("exists")(package_copy))) shutil.attr("rmtree")(package_copy);
    // With T inside the sources the scratch copy lies inside what it copies (a copy that
    // never ends) next to earlier wheels and results that do not belong in this wheel.
    py::set outputs = build_outputs_inside(request.sources, request.target_path, request.name);
    if (outputs.empty())
        shutil.attr("copytree")(request.sources, package_copy);
    else
        shutil.attr("copytree")(request.sources, package_copy, "ignore"_a = ignore_build_outputs(outputs));
    normalise_modes(package_copy);

    py::object setup_code = globals["_render_setup_content"](setup_context(request, package_copy));
    write_text(os_path.attr("join")(request.tmp_path, "setup.py"), setup_code);
    write_text(os_path.attr("join")(request.tmp_path, "pyproject.toml"), py::str(kPyprojectToml));

    py::object tmp_dist_path = os_path.attr("join")(request.tmp_path, "dist");
    remove_earlier_wheels(tmp_dist_path);

    py::object print = py::module_::import("builtins").attr("print");
    print(messages::build_start_line("wheel", request.name, request.python));
    run_frontend(request);

    py::list tmp_dist_files;
    py::list listing = os.attr("listdir")(tmp_dist_path);
    for (py::handle file_name : listing) {
        if (truthy(file_name.attr("endswith")(".whl"))) tmp_dist_files.append(file_name);
    }
    if (tmp_dist_files.empty()) raise(PyExc_Exception, "未找到生成的 .whl 文件");

    // A Linux wheel leaves only with a tag its compiled modules meet (repaired and retagged by
    // auditwheel when they need more); the check's output goes to the wheel's log.
    py::object built = os_path.attr("join")(tmp_dist_path, tmp_dist_files[0]);
    py::object log_file = py::module_::import("builtins").attr("open")(wheel_log_path(request), "a");
    built = with_open_file(log_file, [&](const py::object& log) {
        return audit_linux_wheel(built, request.plat_name, log);
    });
    py::object wheel_name = os_path.attr("basename")(built);
    // Nothing leaves the scratch directory (for dist, and so for the index) unaudited.
    if (request.abi) audit_abi3_wheel(built, *request.abi);
    py::object dist_path = os_path.attr("join")(request.target_path, "dist", request.name);
    os.attr("makedirs")(dist_path, "exist_ok"_a = true);
    shutil.attr("copy")(built, os_path.attr("join")(dist_path, wheel_name));
    return wheel_name;
}

py::object build_cython_wheel(const ModuleGlobals& globals, py::object sources, py::object name,
                              py::object python, py::object target_path, const py::object& clear,
                              py::kwargs kwargs) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    if (!truthy(os_path.attr("exists")(sources))) raise(PyExc_ValueError, messages::kSourcesMissing);
    // "abi3" (a CPython version such as "3.11") asks for a stable-ABI wheel: checked, with
    // the interpreter that packs it, before anything is written.
    std::optional<abi3::Choice> abi =
        abi3::parse(kwargs.contains("abi3") ? py::object(kwargs["abi3"]) : py::object(py::none()));
    if (abi) abi3::require_fit(python, *abi);

    Confinement confinement = read_confinement();
    py::tuple platform = globals["_get_platform_info"]();  // (plat_name, operating_system)
    auto [python_version, python_tag] = probe_python_version(python);
    py::object version = from_kwargs(kwargs, "version", py::str(kDefaultVersion));

    WheelRequest request{
        std::move(sources),
        std::move(name),
        std::move(python),
        target_path,
        os_path.attr("join")(target_path, "tmp"),
        platform[0],
        platform[1],
        std::move(python_version),
        std::move(python_tag),
        std::move(version),
        std::move(kwargs),
        std::move(confinement),
        abi,
    };

    // Scratch goes on every way out; with `clear` false it stays for inspection.
    py::object wheel_name = finally([&] { return build_in_scratch(globals, request); }, [&] {
        if (truthy(clear) && truthy(os_path.attr("exists")(request.tmp_path)))
            py::module_::import("shutil").attr("rmtree")(request.tmp_path);
    });
    return os_path.attr("join")(request.target_path, "dist", request.name, wheel_name);
}

}  // namespace

py::dict with_source_date_epoch(py::dict environ) {
    py::object given = environ.attr("get")("SOURCE_DATE_EPOCH");
    if (given.is_none() || !truthy(given.attr("strip")())) environ["SOURCE_DATE_EPOCH"] = kDefaultSourceDateEpoch;
    return environ;
}

void register_build_cython_wheel(py::module_& m) {
    ModuleGlobals globals(m);
    m.def(
        "build_cython_wheel",
        [globals](py::object sources, py::object name, py::object python, py::object target_path,
                  const py::object& clear, py::kwargs kwargs) {
            return build_cython_wheel(globals, std::move(sources), std::move(name), std::move(python),
                                      std::move(target_path), clear, std::move(kwargs));
        },
        py::arg("sources"), py::arg("name"),
        py::arg("python") = py::module_::import("sys").attr("executable"),
        py::arg("target_path") = py::module_::import("os").attr("getcwd")(), py::arg("clear") = true,
        "build_cython_wheel(sources, name, python=sys.executable, target_path=os.getcwd(), "
        "clear=True, **kwargs)");
}

}  // namespace tarnel
