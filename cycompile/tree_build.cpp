// `build_cython_extensions`: compiles a package tree (or one file) module by module into
// a staging tree below T/tmp/ext and delivers the result to T/ext/<name> (or T).
#include "cycompile/builds.hpp"

#include "common/build_outputs.hpp"
#include "common/finally.hpp"
#include "common/messages.hpp"
#include "common/module_globals.hpp"
#include "common/python_idioms.hpp"
#include "cycompile/listing.hpp"

namespace tarnel {

namespace {

// True for the file name that a build of module `module_name` produces: the module name
// followed by an extension-module suffix of whichever interpreter built it (".so",
// ".abi3.so", ".cpython-312-x86_64-linux-gnu.so", ".cp313-win_amd64.pyd", ...), so a
// build for another interpreter than ours is recognised as well.
bool is_built_module(const py::str& entry, const py::str& module_name) {
    if (!truthy(entry.attr("startswith")(module_name))) return false;
    py::str suffix = entry[py::slice(py::len(module_name), py::len(entry), 1)];
    if (!truthy(suffix.attr("startswith")(".")) ||
        !truthy(suffix.attr("endswith")(py::make_tuple(".so", ".pyd"))))
        return false;
    // At most one tag between the module name and the final extension: a longer
    // dotted tail belongs to a module whose own name continues with a dot.
    return suffix.attr("count")(".").cast<int>() <= 2;
}

py::object deliver_single_module(const py::object& sources, const py::object& name,
                                 const py::object& target_path, const py::object& ext_tmp) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto shutil = py::module_::import("shutil");

    py::str module_name = os_path.attr("splitext")(os_path.attr("basename")(sources))[py::int_(0)];
    py::object staged = os_path.attr("join")(ext_tmp, name);
    for (py::handle entry : os.attr("listdir")(staged)) {
        if (!is_built_module(py::reinterpret_borrow<py::str>(entry), module_name)) continue;
        py::object result = os_path.attr("join")(target_path, entry);
        shutil.attr("copy")(os_path.attr("join")(staged, entry), result);
        return result;
    }
    raise(PyExc_RuntimeError,
          py::str("构建 ext 未生成扩展模块 {!r}，请查看日志信息。").format(module_name));
}

py::object deliver_package(const ModuleGlobals& globals, const py::object& sources,
                           const py::object& name, const py::object& python,
                           const py::object& target_path, const py::object& ext_tmp) {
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
        for (auto [dirs, files] : file_dict) {
            if (!is_build_output(os_path.attr("join")(dir_name, dirs), outputs)) own_files[dirs] = files;
        }
        file_dict = own_files;
    }

    // Staging starts empty, so files left by an earlier call with clear=False (or since
    // deleted from the sources) never reach this result.
    py::object staged = os_path.attr("join")(ext_tmp, name);
    if (truthy(os_path.attr("exists")(staged))) shutil.attr("rmtree")(staged);

    for (auto [dirs, files] : file_dict) {
        // Every directory gets its staging directory up front: data-only directories and
        // files listed before their directory's first module are copied into it.
        os.attr("makedirs")(os_path.attr("join")(ext_tmp, dirs), py::arg("exist_ok") = true);
        for (py::handle file : files) {
            py::object src_path = os_path.attr("join")(dir_name, dirs, file);
            py::str file_name = py::reinterpret_borrow<py::str>(file);
            bool compiled = truthy(file_name.attr("endswith")(".py")) &&
                            !file_name.equal(py::str("__init__.py"));
            if (compiled) {
                globals["_build_file"](name, src_path, python, target_path, dirs);
            } else {
                shutil.attr("copy")(src_path, os_path.attr("join")(ext_tmp, dirs, file));
            }
        }
    }

    py::object return_path = os_path.attr("join")(target_path, "ext", name);
    if (truthy(os_path.attr("exists")(return_path))) shutil.attr("rmtree")(return_path);
    shutil.attr("copytree")(staged, return_path);
    return return_path;
}

py::object build_cython_extensions(const ModuleGlobals& globals, py::object sources,
                                   const py::object& name, const py::object& python,
                                   const py::object& target_path, const py::object& clear) {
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
            raise(PyExc_ValueError, py::str("包名 {!r} 与源码目录名 {!r} 不一致，目录构建要求二者相同")
                                        .format(name, dir_base));
    }

    py::object tmp_base = os_path.attr("join")(target_path, "tmp");
    auto clean_up = [&] {
        if (truthy(clear) && truthy(os_path.attr("exists")(tmp_base)))
            shutil.attr("rmtree")(tmp_base);
    };
    return finally([&]() -> py::object {
        py::object ext_tmp = os_path.attr("join")(tmp_base, "ext");
        os.attr("makedirs")(ext_tmp, py::arg("exist_ok") = true);
        if (single_file) {
            // A file left by an earlier call with clear=False must not pass for this build.
            py::object staged = os_path.attr("join")(ext_tmp, name);
            if (truthy(os_path.attr("exists")(staged))) shutil.attr("rmtree")(staged);
            // The module lands at the top of T, so it keeps its bare name.
            globals["_build_file"](name, sources, python, target_path, name,
                                   py::arg("top_level") = true);
            return deliver_single_module(sources, name, target_path, ext_tmp);
        }
        return deliver_package(globals, sources, name, python, target_path, ext_tmp);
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
                  const py::object& target_path, const py::object& clear) {
            return build_cython_extensions(globals, sources, name, python, target_path, clear);
        },
        py::arg("sources"), py::arg("name"), py::arg("python") = default_python,
        py::arg("target_path") = default_target, py::arg("clear") = true,
        "build_cython_extensions(sources, name, python=sys.executable, "
        "target_path=os.getcwd(), clear=True)");
}

}  // namespace tarnel
