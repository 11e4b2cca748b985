// `build_cython_extensions`: compiles a package tree (or one file), several modules at once
// and cached ones not again, into a staging tree below T/tmp/ext, writes a `.pyi` stub beside
// each compiled module of a tree (modules matching `exclude` stay source) and delivers the
// result to T/ext/<name> (or T).
#include "cycompile/builds.hpp"

#include <utility>
#include <vector>

#include "common/abi3.hpp"
#include "common/build_outputs.hpp"
#include "common/finally.hpp"
#include "common/isolated_child.hpp"
#include "common/messages.hpp"
#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "common/sandbox.hpp"
#include "cycompile/build_settings.hpp"
#include "cycompile/build_steps.hpp"
#include "common/listing.hpp"
#include "cycompile/module_build.hpp"
#include "cycompile/module_cache.hpp"
#include "cycompile/module_name.hpp"
#include "cycompile/stub_files.hpp"

namespace tarnel {

namespace {

py::object deliver_single_module(const py::object& sources, const py::object& name,
                                 const py::object& target_path, const py::object& ext_tmp) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto shutil = py::module_::import("shutil");

    py::str module_name = module_file_stem(sources);
    py::object staged = os_path.attr("join")(ext_tmp, name);
    py::object built = find_built_module(staged, module_name);
    if (!built.is_none()) {
        py::object result = os_path.attr("join")(target_path, built);
        shutil.attr("copy")(os_path.attr("join")(staged, built), result);
        return result;
    }
    raise(PyExc_RuntimeError, messages::no_module_built(module_name));
}

// Modules kept as source: glob patterns over the path inside the package ("pkg/plugins/*",
// "/" between components on every system), each with whether it matched a module.
class ExcludedModules {
public:
    explicit ExcludedModules(const py::object& patterns) {
        if (patterns.is_none()) return;
        // A string would be taken letter by letter as patterns.
        if (PyUnicode_Check(patterns.ptr()) || PyBytes_Check(patterns.ptr()))
            raise(PyExc_TypeError, "exclude takes a list of glob patterns, not a single string");
        for (py::handle pattern : patterns) {
            if (!PyUnicode_Check(pattern.ptr()))
                raise(PyExc_TypeError,
                      py::str("exclude patterns must be strings, not {!r}").format(pattern));
            patterns_.append(pattern);
        }
        matched_.assign(patterns_.size(), false);
    }

    // True when `inside_path` ("pkg/a/mod.py") is to stay source; notes which patterns matched.
    bool matches(const py::object& inside_path) {
        auto fnmatchcase = py::module_::import("fnmatch").attr("fnmatchcase");
        bool any = false;
        for (std::size_t index = 0; index < patterns_.size(); ++index) {
            if (truthy(fnmatchcase(inside_path, patterns_[index]))) {
                matched_[index] = true;
                any = true;
            }
        }
        return any;
    }

    // One warning line per pattern that matched no module: most likely a typing error, and a
    // module meant to stay source would otherwise be compiled without a word.
    void warn_unmatched(const py::object& name) const {
        auto print = py::module_::import("builtins").attr("print");
        for (std::size_t index = 0; index < patterns_.size(); ++index) {
            if (!matched_[index])
                print(py::str("warning: exclude pattern {!r} matches no module of {}")
                          .format(patterns_[index], name));
        }
    }

private:
    py::list patterns_;
    std::vector<bool> matched_;
};

struct PackagePlan {
    std::vector<BuildStep> steps;
    std::vector<StubSource> stub_sources;
};

// The steps of a directory build in listing order: each listed file compiled or copied into
// the staging tree below `ext_tmp`, which starts empty. Every `.py` file is also listed for the
// stubs, with its stub wanted when it is compiled and no `.pyi` of its own lies beside it.
PackagePlan package_steps(const py::object& sources, const py::object& name,
                          const py::object& target_path, const py::object& ext_tmp,
                          ExcludedModules& excluded) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto shutil = py::module_::import("shutil");

    py::list skip_dir, skip_file;
    skip_dir.append("__pycache__");
    skip_file.append("setup.py");
    py::dict file_dict = path_file_dict(sources, skip_dir, skip_file);
    py::object dir_name = os_path.attr("dirname")(sources);
    // With T inside the sources the listing holds this build's scratch and earlier
    // results: staged again, they would reappear inside the new result.
    py::set outputs = build_outputs_inside(sources, target_path, name);
    if (!outputs.empty()) {
        py::dict own_files;
        for (auto [relative_dir, files] : file_dict) {
            if (!is_build_output(os_path.attr("join")(dir_name, relative_dir), outputs))
                own_files[relative_dir] = files;
        }
        file_dict = own_files;
    }

    // Staging starts empty, so files left by an earlier call with clear=False (or since
    // deleted from the sources) never reach this result.
    py::object staged = os_path.attr("join")(ext_tmp, name);
    if (truthy(os_path.attr("exists")(staged))) shutil.attr("rmtree")(staged);

    py::str init_file("__init__.py");
    py::object sep = os.attr("sep");
    PackagePlan plan;
    for (auto [relative_dir, files] : file_dict) {
        // Every directory gets its staging directory up front: data-only directories and
        // files listed before their directory's first module are copied into it.
        py::object staged_dir = os_path.attr("join")(ext_tmp, relative_dir);
        os.attr("makedirs")(staged_dir, py::arg("exist_ok") = true);
        py::object dir_key = py::reinterpret_borrow<py::object>(relative_dir);
        py::object inside_dir = py::str(relative_dir).attr("replace")(sep, "/");
        py::set dir_files(py::reinterpret_borrow<py::object>(files));
        for (py::handle file : files) {
            py::object src_path = os_path.attr("join")(dir_name, relative_dir, file);
            py::str file_name = py::reinterpret_borrow<py::str>(file);
            const bool is_module = truthy(file_name.attr("endswith")(".py"));
            const bool is_init = file_name.equal(init_file);
            const bool kept_source =
                is_module && excluded.matches(inside_dir + py::str("/") + file_name);
            const bool compiled = is_module && !is_init && !kept_source;
            if (!is_module) {
                plan.steps.push_back({false, src_path, os_path.attr("join")(staged_dir, file), py::str()});
                continue;
            }
            // A module is compiled under its dotted name in the delivered tree ("pkg.a.utils");
            // a package's __init__.py is the package itself to the stubs' analysis.
            py::str stem = module_file_stem(src_path);
            py::str module_name = is_init ? dotted_module_name(os_path.attr("dirname")(dir_key),
                                                               os_path.attr("basename")(dir_key))
                                          : dotted_module_name(dir_key, stem);
            // A module lands in its directory's staging directory, the `build_lib` of its child.
            plan.steps.push_back({compiled, src_path,
                                  compiled ? staged_dir : os_path.attr("join")(staged_dir, file),
                                  compiled ? module_name : py::str()});
            const bool hand_written = dir_files.contains(stem + py::str(".pyi"));
            plan.stub_sources.push_back({src_path, module_name,
                                         os_path.attr("join")(staged_dir, stem + py::str(".pyi")),
                                         compiled && !hand_written});
        }
    }
    return plan;
}

py::object deliver_package(const py::object& name, const py::object& target_path,
                           const py::object& ext_tmp) {
    auto os_path = py::module_::import("os").attr("path");
    auto shutil = py::module_::import("shutil");
    py::object staged = os_path.attr("join")(ext_tmp, name);
    py::object return_path = os_path.attr("join")(target_path, "ext", name);
    if (truthy(os_path.attr("exists")(return_path))) shutil.attr("rmtree")(return_path);
    shutil.attr("copytree")(staged, return_path);
    return return_path;
}

py::object build_cython_extensions(const ModuleGlobals& globals, py::object sources,
                                   const py::object& name, const py::object& python,
                                   const py::object& target_path, const py::object& clear,
                                   const py::object& abi3_value, const py::object& stubs,
                                   const py::object& exclude) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto shutil = py::module_::import("shutil");

    // Source paths are formed from the parent of `sources` while the listing's keys come
    // from its absolute form: both must start from the same normalised path.
    sources = os_path.attr("abspath")(sources);
    if (!truthy(os_path.attr("exists")(sources))) raise(PyExc_ValueError, messages::kSourcesMissing);
    const bool single_file = truthy(os_path.attr("isfile")(sources));
    if (!single_file) {
        // The result is collected from T/tmp/ext/<name>, which the walk fills under the
        // directory's own name: a mismatch would build everything and deliver nothing.
        py::object dir_base = os_path.attr("basename")(sources);
        if (!dir_base.equal(name))
            raise(PyExc_ValueError, py::str("package name {!r} differs from the source directory's name {!r}: a "
                                            "directory build needs them to be the same")
                                        .format(name, dir_base));
    }

    // A stable-ABI build is checked before anything is made: the value, then whether this
    // interpreter can build for it (not free-threaded, not older than the minimum).
    const std::optional<abi3::Choice> abi = abi3::parse(abi3_value);
    if (abi) abi3::require_fit(python, *abi);

    py::object tmp_base = os_path.attr("join")(target_path, "tmp");
    // Read before anything is made, so a malformed value leaves no trace.
    const TreeBuildEnvironment settings = read_tree_build_environment();
    ExcludedModules excluded(exclude);
    const bool write_stubs = settings.stubs && truthy(stubs);
    // An interpreter that cannot keep the scratch directories off its module search path is
    // refused here, once, before anything is made.
    py::list child_command = isolated_python_command(python);
    const Confinement confinement = read_confinement();

    auto clean_up = [&] {
        if (truthy(clear) && truthy(os_path.attr("exists")(tmp_base)))
            shutil.attr("rmtree")(tmp_base);
    };
    return finally([&]() -> py::object {
        py::object ext_tmp = os_path.attr("join")(tmp_base, "ext");
        os.attr("makedirs")(ext_tmp, py::arg("exist_ok") = true);
        std::vector<BuildStep> steps;
        std::vector<StubSource> stub_sources;
        if (single_file) {
            // A file left by an earlier call with clear=False must not pass for this build.
            py::object staged = os_path.attr("join")(ext_tmp, name);
            if (truthy(os_path.attr("exists")(staged))) shutil.attr("rmtree")(staged);
            // The module lands at the top of T, so it keeps its bare name.
            steps.push_back({true, sources, staged, module_file_stem(sources)});
        } else {
            PackagePlan plan = package_steps(sources, name, target_path, ext_tmp, excluded);
            steps = std::move(plan.steps);
            stub_sources = std::move(plan.stub_sources);
            excluded.warn_unmatched(name);
        }
        const ModuleCache cache(settings.cache_dir, settings.cache_limit, globals,
                                py::str(kExtensionTemplate), python, abi);
        run_build_steps({globals, name, python, child_command, tmp_base, settings.jobs,
                         cache.enabled() ? &cache : nullptr, confinement, abi},
                        steps);
        cache.trim();
        if (write_stubs) write_module_stubs(python, stub_sources);
        return single_file ? deliver_single_module(sources, name, target_path, ext_tmp)
                           : deliver_package(name, target_path, ext_tmp);
    }, clean_up);
}

}  // namespace

void register_build_cython_extensions(py::module_& m) {
    // Defaults name the interpreter and directory of the moment the module is loaded.
    py::object default_python = py::module_::import("sys").attr("executable");
    py::object default_target = py::module_::import("os").attr("getcwd")();
    ModuleGlobals globals(m);
    m.def(
        "build_cython_extensions",
        [globals](const py::object& sources, const py::object& name, const py::object& python,
                  const py::object& target_path, const py::object& clear, const py::object& abi3_value,
                  const py::object& stubs, const py::object& exclude) {
            return build_cython_extensions(globals, sources, name, python, target_path, clear, abi3_value,
                                           stubs, exclude);
        },
        py::arg("sources"), py::arg("name"), py::arg("python") = default_python,
        py::arg("target_path") = default_target, py::arg("clear") = true, py::arg("abi3") = py::none(),
        py::kw_only(), py::arg("stubs") = true, py::arg("exclude") = py::none(),
        "build_cython_extensions(sources, name, python=sys.executable, "
        "target_path=os.getcwd(), clear=True, abi3=None, *, stubs=True, exclude=None)");
}

}  // namespace tarnel
