// Parallel jobs, module cache and stub settings, read from the environment once per tree build.
#include "cycompile/build_settings.hpp"

#include <algorithm>
#include <string>

#include "common/environment.hpp"
#include "common/python_idioms.hpp"

namespace tarnel {

namespace {

constexpr std::int64_t kDefaultCacheLimit = std::int64_t{2} << 30;

// The refusal of a malformed value, worded as the other settings' refusals are.
std::string malformed(const char* variable, const char* expected) {
    return std::string(variable) + " must be " + expected + ", not {!r}";
}

long default_jobs() {
    auto os = py::module_::import("os");
    // The CPUs this process may run on (its affinity mask), not all the machine's.
    py::object count = py::hasattr(os, "process_cpu_count") ? os.attr("process_cpu_count")()
                                                            : os.attr("cpu_count")();
    return count.is_none() ? 1 : std::max(1L, count.cast<long>());
}

long read_jobs() {
    // More children than this would only queue up for the same compilers.
    constexpr long kMostJobs = 1024;
    auto jobs = environment_count("TARNEL_BUILD_JOBS", kMostJobs, malformed("TARNEL_BUILD_JOBS", "a positive integer"));
    return jobs ? static_cast<long>(*jobs) : default_jobs();
}

py::object read_cache_dir() {
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    py::object value = environment_value("TARNEL_BUILD_CACHE");
    if (!value.is_none()) {
        if (py::str(value).equal(py::str("0"))) return py::none();
        if (!truthy(value)) raise(PyExc_ValueError, py::str(malformed("TARNEL_BUILD_CACHE", "a directory or 0")).format(value));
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
    py::object limit = environment_byte_size("TARNEL_BUILD_CACHE_SIZE",
                                             malformed("TARNEL_BUILD_CACHE_SIZE", "a number of bytes with an optional K, M or G suffix"));
    if (limit.is_none()) return kDefaultCacheLimit;
    // Counted in Python's integers, so a size of any length is clamped instead of overflowing.
    constexpr std::int64_t kLargestLimit = std::int64_t{1} << 62;
    return truthy(limit.attr("__gt__")(kLargestLimit)) ? kLargestLimit : limit.cast<std::int64_t>();
}

bool read_stubs() {
    return environment_flag("TARNEL_BUILD_STUBS", true, std::nullopt,
                            "environment variable TARNEL_BUILD_STUBS must be 0 or 1, not {!r}");
}

}  // namespace

TreeBuildEnvironment read_tree_build_environment() {
    TreeBuildEnvironment settings;
    settings.jobs = read_jobs();
    settings.cache_dir = read_cache_dir();
    settings.cache_limit = read_cache_limit();
    settings.stubs = read_stubs();
    return settings;
}

}  // namespace tarnel
