// Package metadata for the command line, read from the [project] table of the project's pyproject.toml.
#include <cctype>
#include <string>

#include "conductor/command_line.hpp"

namespace tarnel::conductor {

namespace {

constexpr const char* kProjectFile = "pyproject.toml";

// The project file of SRC's project: a src/ layout keeps it beside the package directory, a
// flat one may keep it inside. None when there is neither.
py::object find_project_file(const py::object& sources) {
    // Looks in the parent of SRC first, then in SRC itself, so a src/ layout's file wins when both
    // exist; for sources "proj/src/pkg" the candidates are "proj/src/pyproject.toml", then
    // "proj/src/pkg/pyproject.toml".
    py::object os_path = py::module_::import("os").attr("path");
    for (py::object directory : {os_path.attr("dirname")(sources), sources}) {
        py::object candidate = os_path.attr("join")(directory, kProjectFile);
        if (truthy(os_path.attr("isfile")(candidate))) return candidate;
    }
    return py::none();
}

// tomllib reads only binary files, hence "rb". A malformed file becomes a usage error naming the
// file; any other error, such as an unreadable file, propagates unchanged.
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

// Project names compare as the package index compares them: case and runs of "-", "_", "."
// make no difference, so "My-Pkg" names the directory my_pkg.
std::string normalized_name(const std::string& name) {
    // Case is lowered and each run of separators collapses into a single "-": "My__Pkg.Core" and
    // "my-pkg-core" both give "my-pkg-core".
    std::string result;
    bool in_separator_run = false;
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.') {
            if (!in_separator_run) result += '-';
            in_separator_run = true;
        } else {
            result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_separator_run = false;
        }
    }
    return result;
}

// Reads [project] entries, refusing a value of the wrong kind with the file and key named.
class ProjectTable {
public:
    ProjectTable(py::object click, py::object path, py::dict table)
        : click_(std::move(click)), path_(std::move(path)), table_(std::move(table)) {}

    // Callers test has() before get(), because get() makes no usage error for a missing key; only
    // a value of the wrong kind becomes one.
    bool has(const char* key) const { return table_.contains(key); }

    // The value of `key` when it is an instance of builtins.`kind`, else a usage error.
    py::object get(const char* key, const char* kind) const {
        return checked(table_[key], (std::string("[project] ") + key).c_str(), kind);
    }

    py::object checked(const py::object& value, const char* what, const char* kind) const {
        // `kind` names a builtins type, so "object" accepts any value; add_readme uses that to
        // read a readme that may be a string or a table.
        py::object type = py::module_::import("builtins").attr(kind);
        if (!py::isinstance(value, type))
            usage_error(click_, py::str("{}: {} must be a {}, not {}")
                                    .format(path_, what, kind, py::type::of(value).attr("__name__")));
        return value;
    }

    // Every failure message starts with the project file's path, so the user knows which file to
    // edit.
    [[noreturn]] void fail(const py::object& message) const {
        usage_error(click_, py::str("{}: {}").format(path_, message));
    }

    const py::object& path() const { return path_; }

private:
    py::object click_, path_;
    py::dict table_;
};

py::str readme_content_type(const py::object& file_name) {
    // splitext's second item is the extension with its dot, lowered: "README.MD" gives ".md" and
    // text/markdown, and a name without an extension gives text/plain.
    py::object suffix = py::module_::import("os").attr("path").attr("splitext")(file_name)[py::int_(1)];
    suffix = suffix.attr("lower")();
    if (suffix.equal(py::str(".md"))) return py::str("text/markdown");
    if (suffix.equal(py::str(".rst"))) return py::str("text/x-rst");
    return py::str("text/plain");
}

// readme = "README.md", or a table with "file" or "text" and "content-type"; a file is read
// relative to the project file's directory.
void add_readme(const ProjectTable& project, py::dict& setup_config) {
    py::object readme = project.get("readme", "object");
    py::object file_name = py::none();
    py::object text = py::none();
    py::object content_type = py::none();
    if (py::isinstance<py::str>(readme)) {
        file_name = readme;
    } else {
        py::dict table = project.checked(readme, "[project] readme", "dict");
        // When the table has both "file" and "text", "file" wins and "text" is never checked.
        if (table.contains("file")) file_name = project.checked(table["file"], "[project] readme.file", "str");
        else if (table.contains("text")) text = project.checked(table["text"], "[project] readme.text", "str");
        else project.fail(py::str("[project] readme needs a file or a text"));
        if (table.contains("content-type"))
            content_type = project.checked(table["content-type"], "[project] readme.content-type", "str");
    }
    if (!file_name.is_none()) {
        py::object os_path = py::module_::import("os").attr("path");
        // The readme is joined to the project file's directory, not to the sources, so a src/
        // layout finds it beside pyproject.toml.
        py::object readme_path = os_path.attr("join")(os_path.attr("dirname")(project.path()), file_name);
        if (!truthy(os_path.attr("isfile")(readme_path)))
            project.fail(py::str("the readme {} does not exist").format(readme_path));
        py::object file = py::module_::import("builtins").attr("open")(readme_path, "r",
                                                                       py::arg("encoding") = "utf-8");
        text = with_open_file(file, [](const py::object& opened) { return opened.attr("read")(); });
        // An explicit content-type overrides the one guessed from the suffix; an inline "text"
        // without content-type sets no content type at all.
        if (content_type.is_none()) content_type = readme_content_type(file_name);
    }
    // Here text is always a string: the string branch reads the file, and the table branch either
    // sets file or text or fails.
    setup_config["long_description"] = text;
    if (!content_type.is_none()) setup_config["long_description_content_type"] = content_type;
}

// The first author's name and e-mail address.
void add_author(const ProjectTable& project, py::dict& setup_config) {
    py::list authors = project.get("authors", "list");
    // An empty authors list adds nothing, and authors after the first are ignored.
    if (authors.empty()) return;
    py::dict first = project.checked(authors[0], "[project] authors[0]", "dict");
    if (first.contains("name"))
        setup_config["author"] = project.checked(first["name"], "the author's name", "str");
    if (first.contains("email"))
        setup_config["author_email"] = project.checked(first["email"], "the author's email", "str");
}

// The home page among the URLs, however its label is spelled ("Homepage", "home-page", ...).
void add_homepage(const ProjectTable& project, py::dict& setup_config) {
    py::dict urls = project.get("urls", "dict");
    for (auto item : urls) {
        // normalized_name keeps blanks, so they are erased here along with dashes: "Home Page",
        // "home-page" and "Home_Page" all become "homepage". The first matching label in the
        // table's order wins.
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
        // Each line reads "name=target", for example "tarnel-build=conductor.cli:main".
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
            // A group named console_scripts or gui_scripts under entry-points is assigned later,
            // so it replaces the lines that scripts or gui-scripts produced.
            entry_points[group.first] = entry_point_lines(project, table, "[project] entry-points");
        }
    }
    // A project with no scripts or entry points leaves "entry_points" out of the setup
    // configuration.
    if (!entry_points.empty()) setup_config["entry_points"] = entry_points;
}

void add_version(const ProjectTable& project, const py::object& version_option, py::dict& setup_config) {
    // --version wins over the file, so a dynamic version or a missing one only fails when no
    // option was given.
    if (!version_option.is_none()) {
        setup_config["version"] = version_option;
        return;
    }
    if (project.has("dynamic")) {
        py::list dynamic = project.get("dynamic", "list");
        // A version listed as dynamic is refused even when [project] also sets one, since it is
        // not meant to be read from the file.
        if (dynamic.contains("version"))
            project.fail(py::str("the version is dynamic ([project] dynamic lists it): pass --version"));
    }
    if (!project.has("version")) project.fail(py::str("[project] has no version: pass --version"));
    setup_config["version"] = project.get("version", "str");
}

}  // namespace

py::dict project_setup_config(const py::object& click, const py::object& sources, const py::object& version) {
    py::dict setup_config;
    py::object path = find_project_file(sources);
    py::object os_path = py::module_::import("os").attr("path");
    // Without a project file the configuration holds only the version, which then must come from
    // --version.
    if (path.is_none()) {
        if (version.is_none())
            usage_error(click, py::str("no {} beside or inside {}: pass --version")
                                   .format(kProjectFile, sources));
        setup_config["version"] = version;
        return setup_config;
    }

    py::dict data = read_toml(click, path);
    // Both a missing [project] and a [project] that is not a table give this same error.
    if (!data.contains("project") || !py::isinstance<py::dict>(data["project"]))
        usage_error(click, py::str("{}: no [project] table").format(path));
    ProjectTable project(click, path, data["project"]);

    if (!project.has("name")) project.fail(py::str("[project] has no name"));
    std::string project_name = py::str(project.get("name", "str"));
    std::string directory_name = py::str(os_path.attr("basename")(sources));
    // Names compare after normalizing, so project "My-Pkg" matches the directory "my_pkg", but
    // "mypkg" does not match.
    if (normalized_name(project_name) != normalized_name(directory_name))
        project.fail(py::str("the project is named '{}' but the package directory is '{}': the two "
                             "names must match").format(project_name, directory_name));

    add_version(project, version, setup_config);
    if (project.has("description")) setup_config["description"] = project.get("description", "str");
    if (project.has("readme")) add_readme(project, setup_config);
    if (project.has("authors")) add_author(project, setup_config);
    if (project.has("urls")) add_homepage(project, setup_config);
    if (project.has("dependencies")) {
        // Every requirement must be a string, and the checked list is then passed on whole as
        // install_requires.
        py::list dependencies = project.get("dependencies", "list");
        for (py::handle requirement : dependencies)
            project.checked(py::reinterpret_borrow<py::object>(requirement), "[project] dependencies entry",
                            "str");
        setup_config["install_requires"] = dependencies;
    }
    // This step runs unconditionally, since add_entry_points itself checks for each of the three
    // keys.
    add_entry_points(project, setup_config);
    return setup_config;
}

}  // namespace tarnel::conductor
