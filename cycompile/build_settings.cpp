// Parallel jobs, module cache and stub settings, read from the environment once per tree build.
#include "cycompile/build_settings.hpp"

#include <algorithm>
#include <string>

#include "common/byte_size.hpp"
#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

constexpr std::int64_t kDefaultCacheLimit = std::int64_t{2} << 30;

py::object environment_value(const char* variable) {
    return py::module_::import("os").attr("environ").attr("get")(variable);
}

[[noreturn]] void malformed(const char* variable, const py::object& value, const char* expected) {
    raise(PyExc_ValueError,
          py::str("环境变量 {} 应为{}，当前为 {!r}").format(variable, expected, value));
}

// Decimal digits only: int() alone would also take "+3", " 3", "3_0" and "٣".
bool is_decimal(const py::str& text) {
    return truthy(text.attr("isascii")()) && truthy(text.attr("isdigit")());
}

long default_jobs() {
    auto os = py::module_::import("os");
    // The CPUs this process may run on (its affinity mask), not all the machine's.
    py::object count = py::hasattr(os, "process_cpu_count") ? os.attr("process_cpu_count")()
                                                            : os.attr("cpu_count")();
    return count.is_none() ? 1 : std::max(1L, count.cast<long>());
}

long read_jobs() {
    py::object value = environment_value("TARNEL_BUILD_JOBS");
    if (value.is_none()) return default_jobs();
    py::str text = value.attr("strip")();
    if (!is_decimal(text)) malformed("TARNEL_BUILD_JOBS", value, "正整数");
    py::int_ jobs(text);
    if (!truthy(jobs)) malformed("TARNEL_BUILD_JOBS", value, "正整数");
    // More children than this would only queue up for the same compilers (and a count of
    // any length must fit in a long).
    constexpr long kMostJobs = 1024;
    return truthy(jobs.attr("__gt__")(kMostJobs)) ? kMostJobs : jobs.cast<long>();
}

py::object read_cache_dir() {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    py::object value = environment_value("TARNEL_BUILD_CACHE");
    if (!value.is_none()) {
        if (py::str(value).equal(py::str("0"))) return py::none();
        if (!truthy(value)) malformed("TARNEL_BUILD_CACHE", value, "目录或 0");
        return os_path.attr("abspath")(os_path.attr("expanduser")(value));
    }
    py::object xdg = environment_value("XDG_CACHE_HOME");
    // The XDG rules ignore a relative value.
    py::object base = (!xdg.is_none() && truthy(os_path.attr("isabs")(xdg)))
                          ? xdg
                          : os_path.attr("join")(os_path.attr("expanduser")("~"), ".cache");
    return os_path.attr("join")(base, "tarnel_build");
}

std::int64_t read_cache_limit() {
    py::object value = environment_value("TARNEL_BUILD_CACHE_SIZE");
    if (value.is_none()) return kDefaultCacheLimit;
    py::object limit = parse_byte_size(value);
    if (limit.is_none()) malformed("TARNEL_BUILD_CACHE_SIZE", value, "字节数（可带 K、M、G）");
    // Counted in Python's integers, so a size of any length is clamped instead of overflowing.
    constexpr std::int64_t kLargestLimit = std::int64_t{1} << 62;
    return truthy(limit.attr("__gt__")(kLargestLimit)) ? kLargestLimit : limit.cast<std::int64_t>();
}

bool read_stubs() {
    py::object value = environment_value("TARNEL_BUILD_STUBS");
    if (value.is_none()) return true;
    py::str text = value.attr("strip")();
    if (text.equal(py::str("0"))) return false;
    if (text.equal(py::str("1"))) return true;
    raise(PyExc_ValueError,
          py::str("environment variable TARNEL_BUILD_STUBS must be 0 or 1, not {!r}").format(value));
}

}  // namespace

BuildSettings read_build_settings() {
    BuildSettings settings;
    settings.jobs = read_jobs();
    settings.cache_dir = read_cache_dir();
    settings.cache_limit = read_cache_limit();
    settings.stubs = read_stubs();
    return settings;
}

}  // namespace tarnel
