// `.pyi` stubs beside the compiled modules: a compiled module carries no source, so without a
// stub a type checker or an IDE sees an untyped module where the sources gave every type.
//
// stubgen runs in this process, through its API rather than its command line: the command line
// analyses for the language version of the interpreter that runs it, which here is the host and
// not the interpreter the modules are compiled for, and it finds module names by itself, where
// the tree build already knows each one. Its text is then completed from mypy's type check of
// the same sources: stubgen leaves NewTypes and variables assigned from calls `Incomplete`.
// It runs after the module builds have succeeded, so a source that does not compile fails with
// the compiler's error (in its own child process) before mypy reads it.
#include "cycompile/stub_files.hpp"

#include <string>
#include <utility>

#include "common/interpreter_facts.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"

namespace tarnel {

namespace {

using namespace pybind11::literals;

constexpr const char* kStubsOffHint =
    " (builds without stubs: --no-stubs, \"stubs\": False or TARNEL_BUILD_STUBS=0)";

// (major, minor) of `python`, from the interpreter's one probe.
py::tuple stub_language_version(const py::object& python) {
    py::dict facts = interpreter_facts(python);
    auto version = language_version(facts);
    if (!version)
        raise(PyExc_RuntimeError,
              py::str("cannot tell the Python version of {!r} for its type stubs: it answered {!r}")
                  .format(python, facts["answer"]));
    return py::make_tuple(version->first, version->second);
}

// mypy's options for stubgen's analysis, made independent of this process's surroundings.
py::object analysis_options(const py::module_& stubgen, const py::object& python,
                            const py::tuple& version) {
    py::list no_names;
    py::object options = stubgen.attr("Options")(
        "pyversion"_a = version, "no_import"_a = true, "inspect"_a = false, "doc_dir"_a = "",
        "search_path"_a = no_names, "interpreter"_a = python, "parse_only"_a = false,
        "ignore_errors"_a = false, "include_private"_a = false, "output_dir"_a = "",
        "modules"_a = no_names, "packages"_a = no_names, "files"_a = no_names, "verbose"_a = false,
        "quiet"_a = true, "export_less"_a = false, "include_docstrings"_a = false);
    py::object mypy_options = stubgen.attr("mypy_options")(options);
    // Packages installed beside this process must not change a stub (a build server and a
    // developer have different ones), and mypy's cache would be a file in the caller's
    // directory (or MYPY_CACHE_DIR's) that nothing here asked for.
    mypy_options.attr("no_site_packages") = true;
    mypy_options.attr("cache_dir") = py::module_::import("os").attr("devnull");
    // stubgen alone only needs the semantic analysis; the type check gives the inferred types
    // of variables, which fill in what stubgen would leave `Incomplete` (see complete_stub).
    mypy_options.attr("semantic_analysis_only") = false;
    return mypy_options;
}

// The stub text of a mypy type, or None where a stub cannot spell it here (callables, private
// classes of the module itself, ...). Names of other modules are written in full, and their
// modules added to `imports`.
class TypeSpeller {
public:
    explicit TypeSpeller(py::str module_name)
        : module_name_(std::move(module_name)), types_(py::module_::import("mypy.types")) {}

    py::object spell(const py::handle& type_arg) {
        py::object type = types_.attr("get_proper_type")(type_arg);
        if (isinstance(type, "NoneType")) return py::str("None");
        if (isinstance(type, "AnyType")) {
            imports.add(py::str("typing"));
            return py::str("typing.Any");
        }
        if (isinstance(type, "LiteralType")) return spell(type.attr("fallback"));
        if (isinstance(type, "TypeType")) return wrapped("type", py::make_tuple(type.attr("item")));
        if (isinstance(type, "UnionType")) {
            py::list parts;
            for (py::handle item : type.attr("items")) {
                py::object part = spell(item);
                if (part.is_none()) return py::none();
                parts.append(part);
            }
            return py::str(" | ").attr("join")(parts);
        }
        if (isinstance(type, "TupleType")) {
            if (py::len(type.attr("items")) == 0) return py::str("tuple[()]");
            return wrapped("tuple", type.attr("items"));
        }
        if (isinstance(type, "Instance")) return instance(type);
        // A type variable is written by its name where the stub defines it (`T = TypeVar(...)`).
        if (isinstance(type, "TypeVarType") && stub_names.contains(type.attr("name")))
            return type.attr("name");
        return py::none();
    }

    py::set imports;
    py::set stub_names;  // the names the stub defines at its top level

private:
    bool isinstance(const py::handle& object, const char* type_name) const {
        return py::isinstance(object, types_.attr(type_name));
    }

    // `head[arg, ...]`, or None when an argument cannot be spelled.
    py::object wrapped(const py::str& head, const py::handle& args) {
        py::list parts;
        for (py::handle arg : args) {
            py::object part = spell(arg);
            if (part.is_none()) return py::none();
            parts.append(part);
        }
        return head + py::str("[") + py::str(", ").attr("join")(parts) + py::str("]");
    }

    py::object instance(const py::object& type) {
        py::object info = type.attr("type");
        py::str fullname = info.attr("fullname");
        py::str module = info.attr("module_name");
        py::str local = fullname[py::slice(py::len(module) + 1, py::len(fullname), 1)];
        py::object head;
        if (module.equal(py::str("builtins"))) {
            head = local;
        } else if (module.equal(module_name_)) {
            // The stub leaves out private names: `_Helper` would name nothing in it.
            for (py::handle part : local.attr("split")(".")) {
                if (truthy(part.attr("startswith")("_")) && !truthy(part.attr("endswith")("__")))
                    return py::none();
            }
            head = local;
        } else {
            imports.add(module);
            head = fullname;
        }
        py::object args = type.attr("args");
        if (py::len(args) == 0) return head;
        // tuple[int, ...] is an Instance of tuple with one argument.
        if (fullname.equal(py::str("builtins.tuple")) && py::len(args) == 1) {
            py::object item = spell(args[py::int_(0)]);
            return item.is_none() ? py::none() : py::object(py::str("tuple[{}, ...]").format(item));
        }
        return wrapped(head, args);
    }

    py::str module_name_;
    py::module_ types_;
};

// A variable the stub types as `Incomplete`, and what mypy knows of its name in the sources.
struct StubHole {
    std::size_t line;   // 0-based line of the stub
    py::object indent;  // the line's indentation
    py::object name;
    py::object node;    // mypy's symbol node: a Var, or the TypeInfo of a NewType
    bool top_level;
    bool final;         // `NAME: Final[T]` rather than `NAME: Incomplete`
};

void collect_holes(const py::module_& ast, const py::handle& body, const py::object& names,
                   const py::object& incomplete, bool top_level, std::vector<StubHole>& holes) {
    auto type_info = py::module_::import("mypy.nodes").attr("TypeInfo");
    for (py::handle statement : body) {
        if (names.is_none()) return;
        if (py::isinstance(statement, ast.attr("ClassDef"))) {
            py::object symbol = names.attr("get")(statement.attr("name"));
            py::object inner = py::none();
            if (!symbol.is_none() && py::isinstance(symbol.attr("node"), type_info))
                inner = symbol.attr("node").attr("names");
            collect_holes(ast, statement.attr("body"), inner, incomplete, false, holes);
            continue;
        }
        if (!py::isinstance(statement, ast.attr("AnnAssign"))) continue;
        py::object target = statement.attr("target");
        py::object annotation = statement.attr("annotation");
        if (!py::isinstance(target, ast.attr("Name")) || !statement.attr("value").is_none() ||
            !py::object(statement.attr("lineno")).equal(statement.attr("end_lineno")))
            continue;
        const bool is_incomplete = py::isinstance(annotation, ast.attr("Name")) &&
                                   incomplete.equal(annotation.attr("id"));
        const bool is_final = py::isinstance(annotation, ast.attr("Subscript")) &&
                              py::isinstance(annotation.attr("value"), ast.attr("Name")) &&
                              py::str("Final").equal(annotation.attr("value").attr("id"));
        if (!is_incomplete && !is_final) continue;
        py::object symbol = names.attr("get")(target.attr("id"));
        if (symbol.is_none() || symbol.attr("node").is_none()) continue;
        holes.push_back({statement.attr("lineno").cast<std::size_t>() - 1,
                         py::str(" ") * statement.attr("col_offset"), target.attr("id"),
                         symbol.attr("node"), top_level, is_final});
    }
}

// A method whose first parameter the sources annotate (`def parse(cls: type[T], ...) -> T`)
// but the stub leaves bare: stubgen drops every `self`/`cls` annotation, and without it a
// generic constructor's result is `Never` to a type checker.
struct BareFirstParameter {
    std::size_t line;   // 0-based line of the `def`
    py::object name;    // the method's name
    py::object first;   // "self" or "cls"
    py::object type;    // mypy's type of that parameter
};

void collect_bare_first_parameters(const py::module_& ast, const py::handle& body, const py::object& names,
                                   bool in_class, std::vector<BareFirstParameter>& found) {
    auto nodes = py::module_::import("mypy.nodes");
    for (py::handle statement : body) {
        if (names.is_none()) return;
        if (py::isinstance(statement, ast.attr("ClassDef"))) {
            py::object symbol = names.attr("get")(statement.attr("name"));
            if (!symbol.is_none() && py::isinstance(symbol.attr("node"), nodes.attr("TypeInfo")))
                collect_bare_first_parameters(ast, statement.attr("body"),
                                              symbol.attr("node").attr("names"), true, found);
            continue;
        }
        if (!in_class || !py::isinstance(statement, ast.attr("FunctionDef"))) continue;
        py::list args = statement.attr("args").attr("args");
        if (args.size() == 0 || !args[0].attr("annotation").is_none()) continue;
        py::object symbol = names.attr("get")(statement.attr("name"));
        if (symbol.is_none()) continue;
        py::object function = symbol.attr("node");
        if (py::isinstance(function, nodes.attr("Decorator"))) function = function.attr("func");
        if (!py::isinstance(function, nodes.attr("FuncDef"))) continue;
        // Only an annotation written in the sources: mypy fills in the implicit one itself.
        py::object written = function.attr("unanalyzed_type");
        py::object analysed = function.attr("type");
        if (written.is_none() || analysed.is_none() || !py::hasattr(written, "arg_types")) continue;
        py::list written_types = written.attr("arg_types");
        py::list analysed_types = analysed.attr("arg_types");
        if (written_types.size() == 0 || analysed_types.size() == 0) continue;
        py::object first_written = written_types[0];
        if (first_written.is_none() ||
            py::isinstance(first_written, py::module_::import("mypy.types").attr("AnyType")))
            continue;
        found.push_back({statement.attr("lineno").cast<std::size_t>() - 1, statement.attr("name"),
                         args[0].attr("arg"), analysed_types[0]});
    }
}

// stubgen writes `NAME: Incomplete` for a NewType, for a type alias that names a class by a
// string and for a variable assigned anything but a literal (`ORIGIN = Point(0, 0)`), where a
// type checker reading the sources sees the NewType, the alias and the inferred type, and `NAME: Final[int]` for `NAME: Final = 100`, where it sees the
// literal. Those lines are rewritten from mypy's type check of the sources.
void complete_stub(const py::object& stub_path, const py::object& tree, const py::str& module_name) {
    auto ast = py::module_::import("ast");
    py::str text = read_text(stub_path);
    py::object parsed = ast.attr("parse")(text);
    // The name stubgen imported `_typeshed.Incomplete` under (`_Incomplete` when the module
    // defines an `Incomplete` of its own).
    py::object incomplete = py::none();
    for (py::handle statement : parsed.attr("body")) {
        if (!py::isinstance(statement, ast.attr("ImportFrom")) ||
            !py::str("_typeshed").equal(statement.attr("module")))
            continue;
        for (py::handle alias : statement.attr("names")) {
            if (py::str("Incomplete").equal(alias.attr("name")))
                incomplete = alias.attr("asname").is_none() ? alias.attr("name") : alias.attr("asname");
        }
    }
    std::vector<StubHole> holes;
    collect_holes(ast, parsed.attr("body"), tree.attr("names"), incomplete, true, holes);
    std::vector<BareFirstParameter> bare;
    collect_bare_first_parameters(ast, parsed.attr("body"), tree.attr("names"), false, bare);
    if (holes.empty() && bare.empty()) return;

    TypeSpeller speller(module_name);
    for (py::handle statement : parsed.attr("body")) {
        if (!py::isinstance(statement, ast.attr("Assign"))) continue;
        for (py::handle target : statement.attr("targets"))
            if (py::isinstance(target, ast.attr("Name"))) speller.stub_names.add(target.attr("id"));
    }
    py::list lines = text.attr("splitlines")(true);
    bool changed = false;
    for (const BareFirstParameter& method : bare) {
        py::object spelled = speller.spell(method.type);
        if (spelled.is_none()) continue;
        py::str head = py::str("def {}({}").format(method.name, method.first);
        py::str line = lines[method.line];
        if (!truthy(line.attr("__contains__")(head))) continue;
        lines[method.line] = line.attr("replace")(head, head + py::str(": ") + spelled, 1);
        changed = true;
    }
    bool newtype = false;
    auto type_info = py::module_::import("mypy.nodes").attr("TypeInfo");
    for (const StubHole& hole : holes) {
        py::object line = py::none();
        if (py::isinstance(hole.node, py::module_::import("mypy.nodes").attr("TypeAlias"))) {
            // An alias stubgen could not copy (one naming a class by a string, say).
            if (!hole.top_level) continue;
            py::object target = speller.spell(hole.node.attr("target"));
            if (target.is_none()) continue;
            line = py::str("{}{} = {}\n").format(hole.indent, hole.name, target);
        } else if (py::isinstance(hole.node, type_info)) {
            py::list bases = hole.node.attr("bases");
            if (!hole.top_level || !truthy(hole.node.attr("is_newtype")) || bases.size() != 1) continue;
            py::object base = speller.spell(bases[0]);
            if (base.is_none()) continue;
            line = py::str("{}{} = NewType({!r}, {})\n").format(hole.indent, hole.name, hole.name, base);
            newtype = true;
        } else if (hole.final) {
            // `LIMIT: Final = 100` is the literal 100 to a type checker, `Final[int]` any int:
            // the value stays, as a stub may keep a final literal's.
            py::object value = optional_attr(hole.node, "final_value");
            if (!value || value.is_none()) continue;
            line = py::str("{}{}: Final = {!r}\n").format(hole.indent, hole.name, value);
        } else {
            py::object type = optional_attr(hole.node, "type");
            if (!type || type.is_none()) continue;
            py::object spelled = speller.spell(type);
            if (spelled.is_none() || spelled.equal(py::str("typing.Any"))) continue;
            line = py::str("{}{}: {}\n").format(hole.indent, hole.name, spelled);
        }
        lines[hole.line] = line;
        changed = true;
    }
    if (!changed) return;

    py::list head;
    if (newtype) head.append(py::str("from typing import NewType\n"));
    py::list modules(speller.imports);
    modules.attr("sort")();
    for (py::handle module : modules) head.append(py::str("import {}\n").format(module));
    py::str completed = py::str("").attr("join")(head) + py::str("").attr("join")(lines);
    // The import of Incomplete goes when nothing uses it any more.
    bool still_incomplete = false;
    for (py::handle node : ast.attr("walk")(ast.attr("parse")(completed))) {
        if (py::isinstance(node, ast.attr("Name")) && incomplete.equal(node.attr("id"))) {
            still_incomplete = true;
            break;
        }
    }
    if (!still_incomplete && !incomplete.is_none())
        completed = completed.attr("replace")("from _typeshed import Incomplete\n", "");
    write_text(stub_path, completed);
}

}  // namespace

void write_module_stubs(const py::object& python, const std::vector<StubSource>& modules) {
    bool any_wanted = false;
    for (const StubSource& module : modules) any_wanted = any_wanted || module.wanted;
    if (!any_wanted) return;

    auto stubgen = py::module_::import("mypy.stubgen");
    py::object mypy_options = analysis_options(stubgen, python, stub_language_version(python));
    py::list analysed;
    py::list names;
    for (const StubSource& module : modules) {
        analysed.append(stubgen.attr("StubSource")(module.module_name, module.source));
        names.append(module.module_name);
    }
    names.attr("sort")();
    try {
        stubgen.attr("generate_asts_for_modules")(analysed, false, mypy_options, false);
    } catch (py::error_already_set& error) {
        // stubgen ends the program on a source mypy cannot analyse; here it ends the build.
        if (!error.matches(PyExc_SystemExit) && !error.matches(PyExc_Exception)) throw;
        py::raise_from(error, PyExc_RuntimeError,
                       (std::string("type stubs: mypy could not analyse the package") + kStubsOffHint)
                           .c_str());
        throw py::error_already_set();
    }
    for (std::size_t index = 0; index < modules.size(); ++index) {
        const StubSource& module = modules[index];
        if (!module.wanted) continue;
        try {
            stubgen.attr("generate_stub_for_py_module")(analysed[index], module.stub_path,
                                                        "all_modules"_a = names);
            complete_stub(module.stub_path, analysed[index].attr("ast"), module.module_name);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_SystemExit) && !error.matches(PyExc_Exception)) throw;
            std::string message = py::str("type stubs: stubgen could not write the stub of {!r}")
                                      .format(module.module_name)
                                      .cast<std::string>();
            py::raise_from(error, PyExc_RuntimeError, (message + kStubsOffHint).c_str());
            throw py::error_already_set();
        }
    }
}

}  // namespace tarnel
