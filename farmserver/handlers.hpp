// The four endpoint handlers that run_app defines: function objects named run_app.<locals>.<name>.
#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "farmserver/build_queue.hpp"
#include "farmserver/request_paths.hpp"
#include "farmserver/server_settings.hpp"
#include "farmserver/unverified_bodies.hpp"
#include "farmserver/upload_staging.hpp"

namespace tarnel {

namespace py = pybind11;

// What the protocol handlers of one run_app share: the work directory every request
// writes below, the key that every token must verify under, and the limits and protection
// every request meets.
struct ServerContext {
    WorkDir work_dir;
    py::object key;
    std::string module_name;  // the module whose `build_class` runs the builds
    ServerSettings settings;
    std::shared_ptr<UnverifiedBodies> unverified_bodies;  // the bodies being read, all requests
    std::shared_ptr<BuildQueue> builds;
    std::shared_ptr<ChunkCoverage> coverage;  // the bytes received of each part file
};

// `index()`: a plain function (FastAPI runs it in its thread pool), the liveness answer.
py::object make_index(const py::module_& m);

// `build_chunk(request: Request)`, `build_merge(request: Request)` and
// `build_build(request: Request)`: coroutine functions that FastAPI awaits on its loop.
py::object make_build_chunk(const py::module_& m, std::shared_ptr<const ServerContext> context);
py::object make_build_merge(const py::module_& m, std::shared_ptr<const ServerContext> context);
py::object make_build_build(const py::module_& m, std::shared_ptr<const ServerContext> context);

}  // namespace tarnel
