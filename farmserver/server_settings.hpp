// The server's limits and protection, from its options and environment, read once at start.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The environment variables that set the limits (the option --max-file-size beats its variable).
inline constexpr const char* kMaxFileSizeVariable = "TARNEL_BUILD_MAX_FILE_SIZE";
inline constexpr const char* kBodyTimeoutVariable = "TARNEL_BUILD_BODY_TIMEOUT";
inline constexpr const char* kUnverifiedBodyLimitVariable = "TARNEL_BUILD_UNVERIFIED_BODY_LIMIT";
inline constexpr const char* kBuildTimeoutVariable = "TARNEL_BUILD_TIMEOUT";

// 2 GiB: far above any package's file, far below what a disk notices.
inline constexpr unsigned long long kDefaultMaxFileSize = 2ULL * 1024 * 1024 * 1024;
// A client on a slow line still sends a 2 MB chunk body within a minute.
inline constexpr double kDefaultBodyTimeout = 60.0;
// Room for about thirty chunk bodies arriving at once (five per uploading client), while
// slow or hostile connections together can never make the server hold more than this.
inline constexpr std::size_t kDefaultUnverifiedBodyLimit = 64 * 1024 * 1024;

// Half an hour: far beyond the build of any sound package, short enough that a build that never
// ends lets the queue move on.
inline constexpr double kDefaultBuildTimeout = 1800.0;

struct ServerSettings {
    py::int_ max_file_size;             // the largest "total" a chunk may name, in bytes
    double body_timeout;                // seconds for receiving one request body
    std::size_t unverified_body_limit;  // bytes of bodies held before their tokens verify
    bool serve_only_loopback;           // protected mode in force
    double build_timeout;               // seconds a whole build may take
    bool sandbox;                       // build children run in the sandbox
};

// The settings of one server: `max_file_size` from the option when it is not None, else from
// its variable, else the default; the body limits from their variables or defaults; protected
// mode in force when `protected_mode` is true and `key` is the built-in key; the build time
// limit from `build_timeout` when it is not None, else from its variable, else the default. A
// malformed value raises ValueError naming it, so the server stops before it listens.
ServerSettings read_server_settings(const py::object& max_file_size, bool protected_mode,
                                    const py::bytes& key, const py::object& build_timeout, bool sandbox);

}  // namespace tarnel
