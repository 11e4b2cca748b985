// Build children confined to their own job: bubblewrap for the view of the system, prlimit for
// the memory limit.
#include "common/sandbox.hpp"

#include <string>

#include "common/environment.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"

namespace tarnel {

namespace {

using namespace pybind11::literals;

constexpr long long kDefaultMemoryLimit = 4LL << 30;

// The system a compiler and an interpreter read, shown read-only. On a merged /usr system the
// top-level names are links into /usr and are recreated as links.
constexpr const char* kSystemPaths[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// Of /etc only what the dynamic loader and the compiler driver read (Debian's `cc` is a link
// through /etc/alternatives): not the host's name, its accounts, keys or services.
constexpr const char* kSystemFiles[] = {"/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf",
                                        "/etc/ld.so.conf.d", "/etc/localtime"};

// The only variables a sandboxed child gets from the build's environment: the compiler and its
// flags (they decide a module's bytes, and the module cache keys on them) and the time stamp of
// reproducible builds. Keys, index logins and the home directory stay outside.
constexpr const char* kPassedVariables[] = {"CC",       "CXX",     "CPP",         "CFLAGS", "CPPFLAGS",
                                            "CXXFLAGS", "LDFLAGS", "LDSHARED",    "LDCXXSHARED",
                                            "AR",       "ARFLAGS", "SOURCE_DATE_EPOCH"};

bool read_sandbox_switch() {
    return environment_flag(kSandboxVariable, false, false,
                            std::string(kSandboxVariable) + " must be 1 (sandbox on) or 0 (off), not {!r}");
}

py::object read_memory_limit() {
    py::object limit = environment_byte_size(
        kMemoryVariable, std::string(kMemoryVariable) +
                             " must be a number of bytes with an optional K, M or G suffix (0 for no limit), not {!r}");
    if (limit.is_none()) return py::int_(kDefaultMemoryLimit);
    return truthy(limit) ? limit : py::none();
}

void append_all(py::list& list, std::initializer_list<py::object> items) {
    for (const auto& item : items) list.append(item);
}

// The directories of an interpreter that must be readable for it to start and import its
// packages: a virtual environment's own directory, and the installation it was made from
// (found through the links of its program and the "home" of its pyvenv.cfg).
py::list interpreter_dirs(const py::object& program) {
    auto os_path = py::module_::import("os").attr("path");
    py::list dirs;
    py::object bin_dir = os_path.attr("dirname")(program);
    py::object env_root = os_path.attr("dirname")(bin_dir);
    py::object venv_config = os_path.attr("join")(env_root, "pyvenv.cfg");
    if (truthy(os_path.attr("isfile")(venv_config))) {
        dirs.append(env_root);
        py::object text = py::module_::import("builtins")
                              .attr("open")(venv_config, "r", "encoding"_a = "utf-8", "errors"_a = "replace")
                              .attr("read")();
        for (py::handle line : text.attr("splitlines")()) {
            py::tuple parts = line.attr("partition")("=");
            if (py::str(parts[0]).attr("strip")().equal(py::str("home")))
                dirs.append(os_path.attr("dirname")(py::str(parts[2]).attr("strip")()));
        }
    }
    dirs.append(os_path.attr("dirname")(os_path.attr("dirname")(os_path.attr("realpath")(program))));
    return dirs;
}

// The program `command` starts, as an absolute path: inside the sandbox PATH is not the caller's.
py::object absolute_program(const py::object& program) {
    auto os_path = py::module_::import("os").attr("path");
    if (truthy(os_path.attr("dirname")(program))) return os_path.attr("abspath")(program);
    py::object found = py::module_::import("shutil").attr("which")(program);
    return found.is_none() ? program : found;
}

py::list bwrap_arguments(const py::object& bwrap, const py::object& program, const py::object& job_dir,
                         const py::list& read_only_files) {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    py::list args;
    append_all(args, {bwrap, py::str("--die-with-parent"), py::str("--new-session"), py::str("--unshare-all"),
                      py::str("--clearenv"), py::str("--tmpfs"), py::str("/tmp"), py::str("--proc"),
                      py::str("/proc"), py::str("--dev"), py::str("/dev")});
    for (const char* path : kSystemPaths) {
        if (truthy(os_path.attr("islink")(path)))
            append_all(args, {py::str("--symlink"), os.attr("readlink")(path), py::str(path)});
        else if (truthy(os_path.attr("isdir")(path)))
            append_all(args, {py::str("--ro-bind"), py::str(path), py::str(path)});
    }
    for (const char* path : kSystemFiles) append_all(args, {py::str("--ro-bind-try"), py::str(path), py::str(path)});
    for (py::handle dir : interpreter_dirs(program)) {
        // An installation below /usr is already there.
        if (truthy(os_path.attr("isdir")(dir)) && !truthy(py::str(dir).attr("startswith")("/usr/")))
            append_all(args, {py::str("--ro-bind"), py::reinterpret_borrow<py::object>(dir),
                              py::reinterpret_borrow<py::object>(dir)});
    }
    for (py::handle file : read_only_files) {
        py::object path = os_path.attr("abspath")(file);
        append_all(args, {py::str("--ro-bind"), path, path});
    }
    py::object job = os_path.attr("abspath")(job_dir);
    append_all(args, {py::str("--bind"), job, job, py::str("--chdir"), job});

    py::str path_value = py::str(":").attr("join")(
        py::make_tuple(os_path.attr("dirname")(program), "/usr/local/bin", "/usr/bin", "/bin"));
    append_all(args, {py::str("--setenv"), py::str("PATH"), path_value, py::str("--setenv"), py::str("HOME"),
                      py::str("/tmp"), py::str("--setenv"), py::str("LANG"), py::str("C.UTF-8"),
                      py::str("--setenv"), py::str("PYTHONSAFEPATH"), py::str("1")});
    for (const char* variable : kPassedVariables) {
        py::object value = environment_value(variable);
        if (!value.is_none()) append_all(args, {py::str("--setenv"), py::str(variable), value});
    }
    args.append("--");
    return args;
}

}  // namespace

py::object find_bwrap() { return py::module_::import("shutil").attr("which")("bwrap"); }

Confinement read_confinement() {
    Confinement confinement;
    confinement.memory_limit = read_memory_limit();
    // prlimit (util-linux) sets the limit on Linux; elsewhere there is no such limit to set.
    const bool linux = py::str(py::module_::import("sys").attr("platform")).equal(py::str("linux"));
    if (!confinement.memory_limit.is_none() && linux)
        confinement.prlimit = py::module_::import("shutil").attr("which")("prlimit");
    confinement.sandbox = read_sandbox_switch();
    if (confinement.sandbox) {
        confinement.bwrap = find_bwrap();
        if (confinement.bwrap.is_none())
            raise(PyExc_RuntimeError,
                  py::str("{}=1 asks for a sandbox, but bubblewrap (bwrap) is not installed: install it "
                          "(Debian and Ubuntu: apt-get install bubblewrap)")
                      .format(kSandboxVariable));
    }
    return confinement;
}

py::list confined_command(const Confinement& confinement, const py::list& command, const py::object& job_dir,
                          const py::list& read_only_files) {
    py::list confined;
    if (!confinement.prlimit.is_none()) {
        confined.append(confinement.prlimit);
        confined.append(py::str("--as=") + py::str(confinement.memory_limit));
        confined.append("--");
    }
    if (confinement.sandbox) {
        py::object program = absolute_program(command[0]);
        for (py::handle arg : bwrap_arguments(confinement.bwrap, program, job_dir, read_only_files))
            confined.append(arg);
        confined.append(program);
        for (std::size_t i = 1; i < py::len(command); ++i) confined.append(command[i]);
        return confined;
    }
    for (py::handle arg : command) confined.append(arg);
    return confined;
}

py::object memory_limit_message(const Confinement& confinement, const py::object& output_path) {
    if (confinement.memory_limit.is_none()) return py::none();
    // What Python, the C compiler and the C++ runtime print when an allocation is refused.
    constexpr const char* kOutOfMemory[] = {"MemoryError",    "memory exhausted", "Cannot allocate memory",
                                            "std::bad_alloc", "out of memory",    "failed to map segment"};
    constexpr long kTailBytes = 65536;
    auto os = py::module_::import("os");
    py::bytes tail;
    try {
        py::object file = py::module_::import("builtins").attr("open")(output_path, "rb");
        tail = with_open_file(file, [&](const py::object& f) {
            const long size = os.attr("fstat")(f.attr("fileno")()).attr("st_size").cast<long>();
            f.attr("seek")(size > kTailBytes ? size - kTailBytes : 0);
            return py::bytes(f.attr("read")());
        });
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_OSError)) return py::none();
        throw;
    }
    for (const char* marker : kOutOfMemory) {
        if (truthy(tail.attr("__contains__")(py::bytes(marker))))
            return py::str("a build child ran out of memory under the limit of {} bytes per child ({}); "
                           "its output is in the log")
                .format(confinement.memory_limit, kMemoryVariable);
    }
    return py::none();
}

py::object sandbox_unusable(const py::object& bwrap) {
    auto subprocess = py::module_::import("subprocess");
    py::list probe;
    append_all(probe, {bwrap, py::str("--die-with-parent"), py::str("--unshare-all"), py::str("--ro-bind"),
                       py::str("/"), py::str("/"), py::str("--proc"), py::str("/proc"), py::str("--dev"),
                       py::str("/dev"), py::str("--"), py::str("true")});
    py::object result = subprocess.attr("run")(probe, "capture_output"_a = true, "text"_a = true,
                                               "stdin"_a = subprocess.attr("DEVNULL"));
    if (py::int_(result.attr("returncode")).equal(py::int_(0))) return py::none();
    return py::str("bubblewrap cannot make a sandbox here (exit code {}): {}")
        .format(result.attr("returncode"), result.attr("stderr").attr("strip")());
}

}  // namespace tarnel
