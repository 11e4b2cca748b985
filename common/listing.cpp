// Iterative walk of a source tree into {relative directory: [file names]}.
#include "common/listing.hpp"

#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

py::set as_name_set(const py::object& names) {
    if (!truthy(names)) return py::set();
    return py::set(names);
}

// True when `ancestor` is `path` itself or one of the directories above it.
bool is_same_or_above(const py::str& ancestor, const py::str& path, const py::object& sep) {
    if (ancestor.equal(path)) return true;
    py::object prefix = truthy(ancestor.attr("endswith")(sep)) ? py::object(ancestor)
                                                                   : ancestor + sep;
    return truthy(path.attr("startswith")(prefix));
}

// True when the directory link `full_path` leads to a directory on the walk's own path
// (from `root` down to `current_path`) or above one: entering it would walk the same
// directories again under ever longer keys. Directories on that path may have been
// reached through other links, so each is compared by its real location.
bool link_leads_to_ancestor(const py::object& os_path, const py::object& root,
                            const py::object& current_path, const py::object& full_path) {
    if (!truthy(os_path.attr("islink")(full_path))) return false;
    py::object sep = py::module_::import("os").attr("sep");
    py::str target = os_path.attr("realpath")(full_path);
    py::object walked = current_path;
    while (true) {
        if (is_same_or_above(target, os_path.attr("realpath")(walked), sep)) return true;
        py::object parent = os_path.attr("dirname")(walked);
        if (walked.equal(root) || parent.equal(walked)) return false;
        walked = parent;
    }
}

}  // namespace

py::dict path_file_dict(const py::object& root, const py::object& skip_dir,
                        const py::object& skip_file) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    auto deque = py::module_::import("collections").attr("deque");

    py::dict result;
    py::object root_path = os_path.attr("abspath")(root);
    py::object stack = deque();
    stack.attr("append")(py::make_tuple(root_path, os_path.attr("basename")(root_path)));
    py::set skip_dirs = as_name_set(skip_dir);
    py::set skip_files = as_name_set(skip_file);

    while (truthy(stack)) {
        py::tuple entry = stack.attr("pop")();
        py::object current_path = entry[0];
        py::object relative_prefix = entry[1];
        py::list files;
        py::list names = os.attr("listdir")(current_path);
        for (py::handle name : names) {
            py::object full_path = os_path.attr("join")(current_path, name);
            bool is_file = truthy(os_path.attr("isfile")(full_path));
            bool is_dir = !is_file && truthy(os_path.attr("isdir")(full_path));
            if (is_file && skip_files.contains(name)) continue;
            if (is_dir && skip_dirs.contains(name)) continue;
            if (is_file) {
                files.append(name);
            } else if (is_dir && !link_leads_to_ancestor(os_path, root_path, current_path, full_path)) {
                stack.attr("append")(
                    py::make_tuple(full_path, os_path.attr("join")(relative_prefix, name)));
            }
        }
        result[relative_prefix] = files;
    }
    return result;
}

void register_path_file_dict(py::module_& m) {
    m.def("_path_file_dict", &path_file_dict, py::arg("obj"), py::arg("skip_dir") = py::none(),
          py::arg("skip_file") = py::none(),
          "_path_file_dict(obj, skip_dir=None, skip_file=None)");
}

}  // namespace tarnel
