// Package metadata for the command line, read from the [project] table of the project's pyproject.toml.
#include <optional>
#include <string>

#include "common/text_files.hpp"
#include "conductor/cli/command_line.hpp"

namespace tarnel::conductor {

namespace {

constexpr const char* kProjectFile = "pyproject.toml";

// The pyproject.toml files from SRC up to the file system's root, nearest first: a flat layout
// may keep the file inside the package directory or beside it, a src/ layout two levels up.
py::list project_file_candidates(const py::object& sources) {
    py::object os_path = py::module_::import("os").attr("path");
    py::list candidates;
    py::object directory = os_path.attr("abspath")(sources);
    while (true) {
        py::object candidate = os_path.attr("join")(directory, kProjectFile);
        if (truthy(os_path.attr("isfile")(candidate))) candidates.append(candidate);
        py::object parent = os_path.attr("dirname")(directory);
        if (parent.equal(directory)) break;
        directory = parent;
    }
    return candidates;
}

py::dict read_toml(const py::object& click, const py::object& path) {
    py::module_ tomllib = py::module_::import("tomllib");
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    try {
        return with_open_file(file, [&](const py::object& opened) { return tomllib.attr("load")(opened); });
    } catch (py::error_already_set& error) {
        if (!error.matches(tomllib.attr("TOMLDecodeError"))) throw;
        usage_error(click, py::str("{}: {}").format(path, error.value()));
    }
}

// Project names compare as the package index compares them (packaging's canonical form): case
// and runs of "-", "_", "." make no difference, so "My-Pkg" names the directory my_pkg.
std::string normalized_name(const std::string& name) {
    return py::str(py::module_::import("packaging.utils").attr("canonicalize_name")(name));
}

// Reads [project] entries, refusing a value of the wrong kind with the file and key named.
class ProjectTable {
public:
    ProjectTable(py::object click, py::object path, py::dict table)
        : click_(std::move(click)), path_(std::move(path)), table_(std::move(table)) {}

    bool has(const char* key) const { return table_.contains(key); }

    // The value of `key` when it is an instance of builtins.`kind`, else a usage error.
    py::object get(const char* key, const char* kind) const {
        return checked(table_[key], (std::string("[project] ") + key).c_str(), kind);
    }

    py::object checked(const py::object& value, const char* what, const char* kind) const {
        py::object type = py::module_::import("builtins").attr(kind);
        if (!py::isinstance(value, type))
            usage_error(click_, py::str("{}: {} must be a {}, not {}")
                                    .format(path_, what, kind, py::type::of(value).attr("__name__")));
        return value;
    }

    [[noreturn]] void fail(const py::object& message) const {
        usage_error(click_, py::str("{}: {}").format(path_, message));
    }

    const py::object& path() const { return path_; }

private:
    py::object click_, path_;
    py::dict table_;
};

// readme = "README.md", or a table with "file" or "text" and "content-type": refused here
// with the file and key named; pyproject-metadata reads the text and its content type (a file
// relative to the project file's directory).
void check_readme(const ProjectTable& project) {
    py::object readme = project.get("readme", "object");
    py::object file_name = py::none();
    if (py::isinstance<py::str>(readme)) {
        file_name = readme;
    } else {
        py::dict table = project.checked(readme, "[project] readme", "dict");
        if (table.contains("file")) file_name = project.checked(table["file"], "[project] readme.file", "str");
        else if (table.contains("text")) project.checked(table["text"], "[project] readme.text", "str");
        else project.fail(py::str("[project] readme needs a file or a text"));
        if (table.contains("content-type"))
            project.checked(table["content-type"], "[project] readme.content-type", "str");
    }
    if (!file_name.is_none()) {
        py::object os_path = py::module_::import("os").attr("path");
        py::object readme_path = os_path.attr("join")(os_path.attr("dirname")(project.path()), file_name);
        if (!truthy(os_path.attr("isfile")(readme_path)))
            project.fail(py::str("the readme {} does not exist").format(readme_path));
    }
}

// People as setuptools writes them from a [project] table: names without an address in
// `kind`, "Name <address>" (or the bare address) in `kind`_email, each list joined with ", ".
void add_people(const py::object& people, const char* kind, py::dict& setup_config) {
    py::object format_address = py::module_::import("email.utils").attr("formataddr");
    py::list names, addresses;
    for (py::handle person : people) {
        py::object name = person.attr("__getitem__")(0), address = person.attr("__getitem__")(1);
        if (address.is_none()) names.append(name);
        else if (name.is_none()) addresses.append(address);
        else addresses.append(format_address(py::make_tuple(name, address)));
    }
    if (!names.empty()) setup_config[kind] = py::str(", ").attr("join")(names);
    if (!addresses.empty()) setup_config[py::str(std::string(kind) + "_email")] = py::str(", ").attr("join")(addresses);
}

py::list requirement_texts(const py::object& requirements) {
    py::list texts;
    for (py::handle requirement : requirements) texts.append(py::str(requirement));
    return texts;
}

// The rest of [project] as pyproject-metadata reads and checks it: every field a wheel's
// METADATA can carry, and only those the project declares. The readme and the authors join the build
// configuration's own keys; the fields it has no key of its own for go to "project_metadata"
// under setuptools' names.
void add_standard_metadata(const ProjectTable& project, const py::dict& data, const py::object& version,
                           py::dict& setup_config) {
    py::dict extra = setup_config["project_metadata"];
    py::module_ pyproject_metadata = py::module_::import("pyproject_metadata");
    // The version given on the command line stands for a dynamic one.
    py::dict copy = py::module_::import("copy").attr("deepcopy")(data);
    py::dict table = copy["project"];
    table["version"] = version;
    if (table.contains("dynamic")) {
        py::list dynamic;
        for (py::handle field : table["dynamic"])
            if (!py::str(field).equal(py::str("version"))) dynamic.append(field);
        table["dynamic"] = dynamic;
    }
    py::object os_path = py::module_::import("os").attr("path");
    py::object metadata;
    try {
        metadata = pyproject_metadata.attr("StandardMetadata").attr("from_pyproject")(
            copy, os_path.attr("dirname")(project.path()));
    } catch (py::error_already_set& error) {
        if (!error.matches(pyproject_metadata.attr("ConfigurationError"))) throw;
        project.fail(py::str(error.value()));
    }
    py::object readme = metadata.attr("readme");
    if (!readme.is_none()) {
        setup_config["long_description"] = readme.attr("text");
        setup_config["long_description_content_type"] = readme.attr("content_type");
    }
    add_people(metadata.attr("authors"), "author", setup_config);
    add_people(metadata.attr("maintainers"), "maintainer", extra);
    py::object requires_python = metadata.attr("requires_python");
    if (!requires_python.is_none()) extra["python_requires"] = py::str(requires_python);
    py::object license = metadata.attr("license");
    if (py::isinstance<py::str>(license)) extra["license_expression"] = license;
    else if (!license.is_none() && !license.attr("text").is_none()) extra["license"] = license.attr("text");
    for (const char* field : {"classifiers", "keywords"}) {
        py::list values(metadata.attr(field));
        if (!values.empty()) extra[field] = values;
    }
    py::dict extras;
    for (auto item : py::dict(metadata.attr("optional_dependencies")))
        extras[item.first] = requirement_texts(py::reinterpret_borrow<py::object>(item.second));
    if (!extras.empty()) extra["extras_require"] = extras;
    py::dict urls(metadata.attr("urls"));
    if (!urls.empty()) extra["project_urls"] = urls;
}

// The home page among the URLs, however its label is spelled ("Homepage", "home-page", ...).
void add_homepage(const ProjectTable& project, py::dict& setup_config) {
    py::dict urls = project.get("urls", "dict");
    for (auto item : urls) {
        std::string label = normalized_name(py::str(item.first));
        std::erase(label, '-');
        std::erase(label, ' ');
        if (label == "homepage") {
            setup_config["url"] = project.checked(py::reinterpret_borrow<py::object>(item.second),
                                                  "[project] urls.Homepage", "str");
            return;
        }
    }
}

// "name = module:function" tables become entry point lines of the group.
py::list entry_point_lines(const ProjectTable& project, const py::dict& table, const char* what) {
    py::list lines;
    for (auto item : table) {
        py::object target = project.checked(py::reinterpret_borrow<py::object>(item.second), what, "str");
        lines.append(py::str("{}={}").format(item.first, target));
    }
    return lines;
}

void add_entry_points(const ProjectTable& project, py::dict& setup_config) {
    py::dict entry_points;
    if (project.has("scripts"))
        entry_points["console_scripts"] =
            entry_point_lines(project, project.get("scripts", "dict"), "[project] scripts");
    if (project.has("gui-scripts"))
        entry_points["gui_scripts"] =
            entry_point_lines(project, project.get("gui-scripts", "dict"), "[project] gui-scripts");
    if (project.has("entry-points")) {
        py::dict groups = project.get("entry-points", "dict");
        for (auto group : groups) {
            py::dict table = project.checked(py::reinterpret_borrow<py::object>(group.second),
                                             "[project] entry-points group", "dict");
            entry_points[group.first] = entry_point_lines(project, table, "[project] entry-points");
        }
    }
    if (!entry_points.empty()) setup_config["entry_points"] = entry_points;
}

void add_version(const ProjectTable& project, const py::object& version_option, py::dict& setup_config) {
    if (!version_option.is_none()) {
        setup_config["version"] = version_option;
        return;
    }
    if (project.has("dynamic")) {
        py::list dynamic = project.get("dynamic", "list");
        if (dynamic.contains("version"))
            project.fail(py::str("the version is dynamic ([project] dynamic lists it): pass --version"));
    }
    if (!project.has("version")) project.fail(py::str("[project] has no version: pass --version"));
    setup_config["version"] = project.get("version", "str");
}

}  // namespace

py::dict project_setup_config(const py::object& click, const py::object& sources, const py::object& version) {
    py::dict setup_config;
    // Present even when empty: it tells the packer that the metadata is the project's, so
    // what the project does not declare stays out of the wheel (the placeholder author,
    // home page and summary are for build scripts).
    setup_config["project_metadata"] = py::dict();
    py::list candidates = project_file_candidates(sources);
    py::object os_path = py::module_::import("os").attr("path");
    if (candidates.empty()) {
        if (version.is_none())
            usage_error(click, py::str("no {} beside or inside {} or above it: pass --version")
                                   .format(kProjectFile, sources));
        setup_config["version"] = version;
        return setup_config;
    }

    // The nearest file whose [project] names this package: a src/ layout's package directory
    // may sit inside a repository whose other projects have files of their own. With none,
    // the nearest file's complaint is the one that helps.
    std::string directory_name = py::str(os_path.attr("basename")(os_path.attr("abspath")(sources)));
    py::object path = py::none();
    py::dict data;
    std::optional<std::string> mismatch;
    for (py::handle candidate : candidates) {
        py::object candidate_path = py::reinterpret_borrow<py::object>(candidate);
        py::dict candidate_data = read_toml(click, candidate_path);
        bool has_project = candidate_data.contains("project") && py::isinstance<py::dict>(candidate_data["project"]);
        if (!has_project) {
            if (!mismatch) mismatch = py::str("{}: no [project] table").format(candidate_path);
            continue;
        }
        py::dict table = candidate_data["project"];
        ProjectTable candidate_project(click, candidate_path, table);
        if (!table.contains("name")) {
            if (!mismatch) mismatch = py::str("{}: [project] has no name").format(candidate_path);
            continue;
        }
        std::string project_name = py::str(candidate_project.get("name", "str"));
        if (normalized_name(project_name) != normalized_name(directory_name)) {
            if (!mismatch)
                mismatch = py::str("{}: the project is named '{}' but the package directory is '{}': the two "
                                   "names must match").format(candidate_path, project_name, directory_name);
            continue;
        }
        path = candidate_path;
        data = candidate_data;
        break;
    }
    if (path.is_none()) {
        // A package inside a repository whose files all belong to other projects: the
        // version on the command line is all there is to say.
        if (version.is_none()) usage_error(click, py::str(*mismatch));
        setup_config["version"] = version;
        return setup_config;
    }
    ProjectTable project(click, path, data["project"]);

    add_version(project, version, setup_config);
    if (project.has("description")) setup_config["description"] = project.get("description", "str");
    if (project.has("readme")) check_readme(project);
    if (project.has("urls")) add_homepage(project, setup_config);
    if (project.has("dependencies")) {
        py::list dependencies = project.get("dependencies", "list");
        for (py::handle requirement : dependencies)
            project.checked(py::reinterpret_borrow<py::object>(requirement), "[project] dependencies entry",
                            "str");
        setup_config["install_requires"] = dependencies;
    }
    add_entry_points(project, setup_config);
    add_standard_metadata(project, data, setup_config["version"], setup_config);
    return setup_config;
}

}  // namespace tarnel::conductor
