// The fixed console lines and error messages that more than one place prints or raises.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::messages {

namespace py = pybind11;

// ValueError of a build or an upload whose `sources` does not exist.
inline constexpr const char* kSourcesMissing = "请指定正确的源码路径";

// RuntimeError of a child build that exited with a failure; its output is in the log file.
inline constexpr const char* kExtBuildFailed = "构建 ext 失败，请查看日志信息。";
inline constexpr const char* kWheelBuildFailed = "构建 wheel 失败，请查看日志信息。";

// The line printed for each wheel that `twine upload` published, before its path.
inline constexpr const char* kUploaded = "上传成功：";

// The heading under which the upload client prints the last lines of a failed remote build's
// log, each line after it indented by kLogTailIndent; the command line reads them back from
// there for its summary.
inline constexpr const char* kLogTailHeading = "last lines of the server's build log:";
inline constexpr const char* kLogTailIndent = "    ";

// RuntimeError of a child build that exited with success but left no extension module for
// `module_name` (a source that Cython or the compiler skipped); its output is in the log file.
py::str no_module_built(const py::handle& module_name);

// `str(value)` as a console or log line may show it: characters that are not printable
// (control characters such as "\x1b" or a newline that would forge another line) are written
// as their escapes; a printable text comes back unchanged.
py::str printable(const py::handle& value);

// "开始构建 <kind> <subject>，解析器：<python> ......": the line printed before a child build
// of `kind` ("ext" or "wheel") starts, its values escaped by `printable`.
py::str build_start_line(const char* kind, const py::handle& subject, const py::handle& python);

}  // namespace tarnel::messages
