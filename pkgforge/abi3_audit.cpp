// Running abi3audit on a built wheel and turning its JSON report into a refusal that names the
// modules and symbols at fault.
#include "pkgforge/abi3_audit.hpp"

#include <string>
#include <vector>

#include "common/python_idioms.hpp"
#include "common/text_files.hpp"

namespace tarnel {

namespace {

// The end of abi3audit's own output shown when it fails without a report.
constexpr long kShownOutputChars = 2000;

// Any object goes through str(), so a number or None taken from the JSON report still gives text.
std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

// The wheel's extension modules (paths inside the archive).
py::list extension_members(const py::object& wheel_path) {
    py::object archive = py::module_::import("zipfile").attr("ZipFile")(wheel_path);
    py::list names =
        with_open_file(archive, [](const py::object& opened) { return py::list(opened.attr("namelist")()); });
    py::list members;
    // Only names that end in .so or .pyd count as modules, so a versioned library such as lib.so.1
    // is not listed.
    for (py::handle name : names)
        if (truthy(name.attr("endswith")(py::make_tuple(".so", ".pyd")))) members.append(name);
    return members;
}

// abi3audit names a module by its file name; the wheel path says where it lies.
std::string member_for(const py::list& members, const py::handle& file_name) {
    // The name matches a member that is exactly the name or ends in "/" plus the name. For
    // "mod.abi3.so", the member "pkg/sub/mod.abi3.so" matches. The size guard keeps the compare
    // offset from going below zero. The first match wins, and a name no member matches is returned
    // bare.
    std::string name = text_of(file_name);
    for (py::handle member : members) {
        std::string path = text_of(member);
        if (path == name || (path.size() > name.size() &&
                             path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0))
            return path;
    }
    return name;
}

// The items' texts are joined with ", ", so ["PyFoo", "PyBar"] gives "PyFoo, PyBar". A dict gives
// its keys.
std::string joined(const py::handle& items) {
    std::string text;
    for (py::handle item : items) text += (text.empty() ? "" : ", ") + text_of(item);
    return text;
}

// One line per fault of one audited module in abi3audit's result.
void collect_faults(const py::dict& audited, const py::list& members, const abi3::Choice& choice,
                    std::vector<std::string>& faults) {
    // A module entry without "name" is reported as "?".
    std::string module = member_for(members, audited.attr("get")("name", "?"));
    py::object result = audited.attr("get")("result");
    // Without a result dict, the module adds no fault.
    if (!py::isinstance<py::dict>(result)) return;
    py::dict fields = result;
    py::object non_abi3 = fields.attr("get")("non_abi3_symbols");
    if (truthy(non_abi3))
        faults.push_back("module " + module + " uses " + joined(non_abi3) +
                         ", outside the stable ABI of " + choice.version());
    py::object future = fields.attr("get")("future_abi3_objects");
    if (truthy(future)) {
        // As a dict, future_abi3_objects maps each symbol to the version that brings it, which
        // gives one line per symbol. Any other shape is joined into one line.
        if (py::isinstance<py::dict>(future)) {
            for (auto [symbol, version] : py::reinterpret_borrow<py::dict>(future))
                faults.push_back("module " + module + " uses " + text_of(symbol) +
                                 ", in the stable ABI only from " + text_of(version) + " on, after " +
                                 choice.version());
        } else {
            faults.push_back("module " + module + " uses " + joined(future) +
                             ", in the stable ABI only after " + choice.version());
        }
    }
    py::object compatible = fields.attr("get")("is_abi3_baseline_compatible");
    // Only a flag that is present and false adds a fault. A missing flag (None) adds none.
    if (!compatible.is_none() && !truthy(compatible))
        faults.push_back("module " + module + " was built for abi3 " +
                         text_of(fields.attr("get")("computed")) + ", newer than " + choice.version());
}

[[noreturn]] void refuse(const py::object& wheel_path, const std::vector<std::string>& faults,
                         const abi3::Choice& choice) {
    // Each fault goes into a single RuntimeError, the faults separated by "; ", after the wheel's
    // base name.
    std::string text = "the wheel " +
                       text_of(py::module_::import("os").attr("path").attr("basename")(wheel_path)) +
                       " breaks the stable ABI (abi3 " + choice.version() + ") and is not kept: ";
    for (std::size_t i = 0; i < faults.size(); ++i) text += (i ? "; " : "") + faults[i];
    raise(PyExc_RuntimeError, text.c_str());
}

}  // namespace

void audit_abi3_wheel(const py::object& wheel_path, const abi3::Choice& choice) {
    py::list members = extension_members(wheel_path);
    py::str suffix = abi3::module_suffix();
    std::vector<std::string> faults;
    for (py::handle member : members)
        if (!truthy(member.attr("endswith")(suffix)))
            faults.push_back("module " + text_of(member) + " is not a stable-ABI module (no " +
                             text_of(suffix) + " suffix)");
    // A module without the suffix refuses the wheel at once, before abi3audit ever runs.
    if (!faults.empty()) refuse(wheel_path, faults, choice);

    // -I: nothing of the current directory or the user's site reaches the auditor.
    py::list command;
    command.append(py::module_::import("sys").attr("executable"));
    // With the lines below, this gives: python -I -m abi3audit --strict --assume-minimum-abi3
    // <version> --report <wheel>.
    for (const char* part : {"-I", "-m", "abi3audit", "--strict", "--assume-minimum-abi3"})
        command.append(part);
    command.append(choice.version());
    command.append("--report");
    command.append(wheel_path);
    // check=False means a failing exit does not raise here. stdout is still parsed, and the exit
    // status is judged only after the report.
    py::object result = py::module_::import("subprocess")
                            .attr("run")(command, py::arg("capture_output") = true,
                                         py::arg("text") = true, py::arg("check") = false);
    const int returncode = result.attr("returncode").cast<int>();
    py::object report = py::none();
    try {
        // Output that is not JSON leaves the report None. Any error other than ValueError
        // propagates.
        report = py::module_::import("json").attr("loads")(result.attr("stdout"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
    }
    // The report holds, below its one top-level key, each audited file with its modules' results.
    if (py::isinstance<py::dict>(report)) {
        // Each level's type is checked, and a section, audit or entry of an unexpected shape is
        // skipped, not an error.
        for (py::handle section : report.attr("values")()) {
            if (!py::isinstance<py::dict>(section)) continue;
            for (py::handle audit : section.attr("values")()) {
                if (!py::isinstance<py::dict>(audit)) continue;
                py::object audited = audit.attr("get")("wheel");
                if (!py::isinstance<py::list>(audited)) continue;
                for (py::handle entry : audited)
                    if (py::isinstance<py::dict>(entry))
                        collect_faults(py::reinterpret_borrow<py::dict>(entry), members, choice, faults);
            }
        }
    }
    // Faults found in the report take precedence over the bare exit status.
    if (!faults.empty()) refuse(wheel_path, faults, choice);
    if (returncode != 0) {
        // Strict: a failure without a reported fault (an unreadable module, a missing auditor)
        // still keeps the wheel back.
        py::str output = py::str(result.attr("stderr")) + py::str(result.attr("stdout"));
        // The slice [-2000:] keeps the last 2000 characters of stderr followed by stdout. A
        // 5000-character output shows characters 3000 through 4999.
        py::object tail = output[py::slice(py::int_(-kShownOutputChars), py::none(), py::none())];
        raise(PyExc_RuntimeError,
              py::str("abi3audit did not pass the wheel {} (exit status {}): {}")
                  .format(py::module_::import("os").attr("path").attr("basename")(wheel_path),
                          returncode, tail.attr("strip")()));
    }
}

}  // namespace tarnel
