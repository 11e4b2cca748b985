// Module cache trimming: the least recently used entries go until the cache fits its size limit.
#include "cycompile/module_cache.hpp"

#include "common/python_idioms.hpp"
#include "cycompile/module_cache_io.hpp"

namespace tarnel {

using module_cache_io::is_os_error;

namespace {

// Temporary files older than this were left by a process that died while writing.
constexpr double kStaleTemporarySeconds = 3600.0;

}  // namespace

void ModuleCache::trim() const {
    if (!enabled()) return;
    auto os = py::module_::import("os");
    auto time = py::module_::import("time");
    py::object root = os.attr("path").attr("join")(cache_dir_, "modules");
    const double now = time.attr("time")().cast<double>();
    py::list entries;  // (last use, size, path)
    std::int64_t total = 0;
    // Other processes add and remove entries meanwhile: whatever vanishes is skipped.
    auto ignoring_os_errors = [](auto&& step) {
        try {
            step();
        } catch (py::error_already_set& error) {
            if (!is_os_error(error)) throw;
        }
    };
    ignoring_os_errors([&] {
        for (py::handle bucket : os.attr("scandir")(root)) {
            if (!truthy(bucket.attr("is_dir")())) continue;
            ignoring_os_errors([&] {
                for (py::handle entry : os.attr("scandir")(bucket.attr("path"))) {
                    ignoring_os_errors([&] {
                        py::object status = entry.attr("stat")();
                        const double modified = status.attr("st_mtime").cast<double>();
                        if (truthy(entry.attr("name").attr("startswith")(module_cache_io::kTemporaryPrefix))) {
                            if (now - modified > kStaleTemporarySeconds)
                                os.attr("remove")(entry.attr("path"));
                            return;
                        }
                        const auto size = status.attr("st_size").cast<std::int64_t>();
                        entries.append(py::make_tuple(modified, size, entry.attr("path")));
                        total += size;
                    });
                }
            });
        }
    });
    if (total <= limit_) return;
    entries.attr("sort")();
    for (py::handle entry : entries) {
        if (total <= limit_) break;
        ignoring_os_errors([&] { os.attr("remove")(entry[py::int_(2)]); });
        total -= entry[py::int_(1)].cast<std::int64_t>();
    }
}

}  // namespace tarnel
