// The server's builds: one at a time in order of arrival, each in a child process of its own.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "pybridge/bridge.hpp"

namespace tarnel {

namespace py = pybind11;

// One build request from its arrival to its answer.
struct QueuedBuild {
    py::str pack_name;
    py::object name;
    py::object version;
    py::object since;      // ISO 8601 UTC: the arrival while it waits, the start once it runs
    bool running = false;
    py::object turn;       // asyncio future completed when the build before it has ended
    py::object process;    // the build's child process while it runs
};

// Lives on the event loop's thread: only the handlers and the loop's callbacks touch it.
class BuildQueue {
public:
    // Refuses (409) a request for a package that is being built or waits to be: its
    // sources must not change under that build.
    void refuse_if_busy(const py::str& pack_name) const;

    // Appends a build; its `turn` is set when others are ahead of it.
    std::shared_ptr<QueuedBuild> enqueue(py::str pack_name, const py::object& config);
    // Marks the build at the head as running from now.
    void start(const std::shared_ptr<QueuedBuild>& build);
    // Drops `build` (ended, refused or abandoned), terminating its child if it still runs,
    // and hands the turn to the next one.
    void finish(const std::shared_ptr<QueuedBuild>& build) noexcept;

    // Server shutdown: the running build's children are terminated and the waiting ones are
    // woken to answer that the server stops; no build starts any more.
    void stop();
    bool stopping() const { return stopping_; }

    // {"running": [...], "waiting": [...]}, each build as package, name, version, since.
    py::dict describe() const;

    // Installs, once, a SIGINT/SIGTERM handler that stops the builds on the running loop and
    // then calls the handler it replaced (the web server's own, which ends serving).
    void hook_stop_signals(std::shared_ptr<BuildQueue> self);

private:
    std::deque<std::shared_ptr<QueuedBuild>> builds_;
    bool stopping_ = false;
    bool signals_hooked_ = false;
};

// The build endpoint's work once its request is checked: waits for the builds ahead, runs
// this one in a child process and answers with its outcome (a JSON response; `key` is kept
// out of every reason). A build still running after `time_limit` seconds is ended.
// `on_enqueued` (a callable, or None) runs as soon as the build holds its place in the queue,
// before anything else is served.
bridge::Task run_queued_build(std::shared_ptr<BuildQueue> queue, std::string module_name, py::str pack_name,
                              py::object package_dir, py::object config, py::object key, double time_limit,
                              py::object on_enqueued);

}  // namespace tarnel
