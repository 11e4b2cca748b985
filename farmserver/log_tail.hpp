// The end of a failed build's log, for the build answer: what this build appended, its secrets
// blanked, its control characters escaped, bounded in lines and bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Sizes of the package's build logs (logs/build_output_ext_<name>.log and _wheel_) in the
// current directory now, before a build appends to them.
py::dict mark_build_logs(const py::object& name);

// The raw text that the logs gained since `marks`, at most the last 256 KiB of each, decoded
// with replacement characters: enough for the tail, however much the build wrote.
py::str appended_log_text(const py::dict& marks);

// The last kLogTailLines lines of `text` within kLogTailBytes of UTF-8, after blanking every
// secret (the protocol key, in raw and hex form; the value of each environment variable whose
// name holds PASSWORD, TOKEN or SECRET, TWINE_PASSWORD among them) and escaping the control
// characters of each line. Lines are joined with "\n".
py::str log_tail(const py::object& text, const py::object& key);

// Blanks the secrets of log_tail out of `text`.
py::str without_secrets(py::str text, const py::object& key);

inline constexpr std::size_t kLogTailLines = 200;
inline constexpr std::size_t kLogTailBytes = 16 * 1024;

}  // namespace tarnel
