// The tree build's settings from the environment: parallel jobs and the module cache.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// What the environment variables say about a tree build (not its arguments).
struct TreeBuildEnvironment {
    // How many module children run at once.
    long jobs = 1;
    // The module cache directory, or None when the cache is off.
    py::object cache_dir;
    // The size the cache is trimmed to, in bytes.
    std::int64_t cache_limit = 0;
    // Whether `.pyi` stubs are written beside the compiled modules.
    bool stubs = true;
};

// Reads TARNEL_BUILD_JOBS (a positive integer; default the CPUs this process may use),
// TARNEL_BUILD_CACHE (a directory, or 0 for no cache; default $XDG_CACHE_HOME/tarnel_build
// or ~/.cache/tarnel_build) and TARNEL_BUILD_CACHE_SIZE (bytes, with an optional K, M or G
// suffix; default 2G) and TARNEL_BUILD_STUBS (0 or 1; default 1). A malformed value raises
// ValueError naming the variable.
TreeBuildEnvironment read_tree_build_environment();

}  // namespace tarnel
