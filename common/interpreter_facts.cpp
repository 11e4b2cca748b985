// One probe per target interpreter: `python -P -I -m sysconfig`, parsed once and kept.
#include "common/interpreter_facts.hpp"

#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

using namespace pybind11::literals;

// Answers kept for the life of the process. Never destroyed: a dict released after the
// interpreter's finalisation would touch freed memory.
py::dict& kept_answers() {
    static py::dict* answers = new py::dict();
    return *answers;
}

// What identifies the interpreter that `python` names now: its resolved path, that file's
// identity and time on disk, and the same for the pyvenv.cfg of a venv it belongs to.
// None when it cannot be told: that answer is then not kept.
py::object identity(const py::object& python) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    py::object found;
    try {
        found = py::module_::import("shutil").attr("which")(python);
    } catch (py::error_already_set& error) {
        // A platform the process only pretends to be (a patched sys.platform) or a lookup
        // that fails: the probe still runs, its answer is only not kept.
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (found.is_none()) return py::none();
    py::list parts;
    parts.append(python);
    parts.append(os_path.attr("abspath")(found));
    for (py::object path : {py::object(os_path.attr("realpath")(found)),
                            py::object(os_path.attr("join")(os_path.attr("dirname")(os_path.attr("dirname")(
                                os_path.attr("abspath")(found))), "pyvenv.cfg"))}) {
        parts.append(path);
        if (!truthy(os_path.attr("exists")(path))) continue;
        py::object stat = os.attr("stat")(path);
        parts.append(py::make_tuple(stat.attr("st_ino"), stat.attr("st_size"), stat.attr("st_mtime_ns")));
    }
    return py::tuple(parts);
}

// `Name: "value"` of the listing's head, or `\tname = "value"` of its sections.
py::object listed_value(const py::list& lines, const std::string& name, bool head) {
    py::str prefix = head ? py::str(name + ": \"") : py::str(name + " = \"");
    for (py::handle line : lines) {
        py::str stripped = line.attr("strip")();
        if (truthy(stripped.attr("startswith")(prefix)) && truthy(stripped.attr("endswith")("\"")))
            return stripped[py::slice(py::len(prefix), -1, 1)];
    }
    return py::none();
}

py::dict parse(const py::object& result) {
    py::dict facts;
    facts["returncode"] = result.attr("returncode");
    py::bytes out = result.attr("stdout");
    py::bytes err = result.attr("stderr");
    facts["listing"] = out;
    py::str out_text = out.attr("decode")("utf-8", "surrogateescape");
    py::str err_text = err.attr("decode")("utf-8", "replace");
    facts["answer"] = (py::str(out_text.attr("__getitem__")(py::slice(0, 2000, 1))) + err_text).attr("strip")();
    py::list lines = out_text.attr("splitlines")();
    py::object platform = listed_value(lines, "Platform", true);
    py::object version = listed_value(lines, "Python version", true);
    facts["platform"] = platform;
    facts["processor"] = platform.is_none() ? py::object(py::none()) : py::object(platform.attr("rpartition")("-")[py::int_(2)]);
    facts["version"] = version;
    py::object nodot = listed_value(lines, "py_version_nodot", false);
    if (nodot.is_none() && !version.is_none()) nodot = version.attr("replace")(".", "");
    facts["nodot"] = nodot;
    py::object abiflags = listed_value(lines, "ABIFLAGS", false);
    facts["abi"] = nodot.is_none() ? py::object(py::none())
                                   : py::object(py::str("cp") + py::str(nodot) +
                                                (abiflags.is_none() ? py::str("") : py::str(abiflags)));
    // A free-threaded build says so in either (ABIFLAGS "t" is what its tags carry).
    py::object gil_disabled = listed_value(lines, "Py_GIL_DISABLED", false);
    facts["free_threaded"] = py::bool_((!gil_disabled.is_none() && gil_disabled.equal(py::str("1"))) ||
                                       (!abiflags.is_none() && truthy(abiflags.attr("__contains__")("t"))));
    facts["ext_suffix"] = listed_value(lines, "EXT_SUFFIX", false);
    facts["soabi"] = listed_value(lines, "SOABI", false);
    facts["purelib"] = listed_value(lines, "purelib", false);
    facts["platlib"] = listed_value(lines, "platlib", false);
    return facts;
}

}  // namespace

py::dict interpreter_facts(const py::object& python) {
    py::object key = identity(python);
    py::dict& answers = kept_answers();
    if (!key.is_none() && answers.contains(key)) return answers[key];
    auto subprocess = py::module_::import("subprocess");
    py::list command;
    command.append(python);
    for (const char* arg : {"-P", "-I", "-m", "sysconfig"}) command.append(arg);
    py::dict facts = parse(subprocess.attr("run")(command, "capture_output"_a = true,
                                                  "stdin"_a = subprocess.attr("DEVNULL")));
    if (!key.is_none() && py::object(facts["returncode"]).equal(py::int_(0))) answers[key] = facts;
    return facts;
}

std::optional<std::pair<int, int>> language_version(const py::dict& facts) {
    py::object version = facts["version"];
    if (version.is_none()) return std::nullopt;
    py::object match = py::module_::import("re").attr("fullmatch")(R"(([0-9]+)\.([0-9]+))", version);
    if (match.is_none()) return std::nullopt;
    return std::make_pair(py::int_(match.attr("group")(1)).cast<int>(), py::int_(match.attr("group")(2)).cast<int>());
}

}  // namespace tarnel
