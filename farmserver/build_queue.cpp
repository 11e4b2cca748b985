// The server's builds: one at a time in order of arrival, each in a child process of its own.
#include "farmserver/build_queue.hpp"

#include <algorithm>
#include <utility>

#include "common/python_idioms.hpp"
#include "farmserver/build_answer.hpp"
#include "farmserver/build_child.hpp"
#include "farmserver/refusals.hpp"

namespace tarnel {

namespace {

py::object utc_now() {
    auto datetime = py::module_::import("datetime");
    py::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    return now.attr("isoformat")(py::arg("timespec") = "seconds");
}

py::dict describe_build(const QueuedBuild& build) {
    py::dict entry;
    entry["package"] = build.pack_name;
    entry["name"] = build.name;
    entry["version"] = build.version;
    entry["since"] = build.since;
    return entry;
}

// Takes a build out of the queue on every way out of its handler: answered, failed, or
// cancelled while it waited or ran.
class QueueSlot {
public:
    QueueSlot(std::shared_ptr<BuildQueue> queue, std::shared_ptr<QueuedBuild> build)
        : queue_(std::move(queue)), build_(std::move(build)) {}
    QueueSlot(const QueueSlot&) = delete;
    QueueSlot& operator=(const QueueSlot&) = delete;
    ~QueueSlot() { queue_->finish(build_); }

private:
    std::shared_ptr<BuildQueue> queue_;
    std::shared_ptr<QueuedBuild> build_;
};

// What the replaced signal handler would have done: call it, or for the default action
// restore it and deliver the signal again.
void call_previous_handler(const py::object& previous, const py::object& signum, const py::object& frame) {
    auto signal = py::module_::import("signal");
    if (PyCallable_Check(previous.ptr())) {
        previous(signum, frame);
    } else if (previous.equal(signal.attr("SIG_DFL"))) {
        signal.attr("signal")(signum, previous);
        signal.attr("raise_signal")(signum);
    }
}

}  // namespace

void BuildQueue::refuse_if_busy(const py::str& pack_name) const {
    for (const auto& build : builds_)
        if (build->pack_name.equal(pack_name))
            refuse_request("this package is being built or waits to be built: send it again once that build "
                           "has ended",
                           "CONFLICT");
}

std::shared_ptr<QueuedBuild> BuildQueue::enqueue(py::str pack_name, const py::object& config) {
    auto build = std::make_shared<QueuedBuild>();
    build->pack_name = std::move(pack_name);
    build->name = config.attr("get")("name");
    py::object setup_config = config.attr("get")("setup_config");
    build->version = PyDict_Check(setup_config.ptr()) ? setup_config.attr("get")("version") : py::none();
    build->since = utc_now();
    if (!builds_.empty())
        build->turn = py::module_::import("asyncio").attr("get_running_loop")().attr("create_future")();
    builds_.push_back(build);
    return build;
}

void BuildQueue::start(const std::shared_ptr<QueuedBuild>& build) {
    build->running = true;
    build->since = utc_now();
}

void BuildQueue::finish(const std::shared_ptr<QueuedBuild>& build) noexcept {
    try {
        auto found = std::find(builds_.begin(), builds_.end(), build);
        if (found == builds_.end()) return;
        const bool was_first = found == builds_.begin();
        // A handler cancelled while its build runs leaves no build behind.
        if (build->process) terminate_build_child(build->process);
        builds_.erase(found);
        if (was_first && !builds_.empty()) {
            py::object turn = builds_.front()->turn;
            if (turn && !truthy(turn.attr("done")())) turn.attr("set_result")(py::none());
        }
    } catch (const py::error_already_set&) {
        // Nothing to report to: the handler is already on its way out. The error is dropped.
    } catch (...) {
    }
}

void BuildQueue::stop() {
    stopping_ = true;
    for (const auto& build : builds_) {
        if (build->process) {
            terminate_build_child(build->process);
        } else if (build->turn && !truthy(build->turn.attr("done")())) {
            build->turn.attr("set_result")(py::none());
        }
    }
}

py::dict BuildQueue::describe() const {
    py::list running, waiting;
    for (const auto& build : builds_) (build->running ? running : waiting).append(describe_build(*build));
    py::dict builds;
    builds["running"] = running;
    builds["waiting"] = waiting;
    return builds;
}

void BuildQueue::hook_stop_signals(std::shared_ptr<BuildQueue> self) {
    if (signals_hooked_) return;
    auto threading = py::module_::import("threading");
    // Signal handlers can only be set from the main thread, where the web server runs its loop.
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    signals_hooked_ = true;

    auto signal = py::module_::import("signal");
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    std::weak_ptr<BuildQueue> weak = self;
    py::object stop_builds = py::cpp_function([weak]() {
        if (auto queue = weak.lock()) queue->stop();
    });
    for (const char* name : {"SIGINT", "SIGTERM"}) {
        py::object signum = signal.attr(name);
        py::object previous = signal.attr("getsignal")(signum);
        // The loop runs the stop at its next step (and is woken for it); the handler itself
        // only asks, as it may run in the middle of any of the loop's work.
        py::cpp_function on_signal([loop, stop_builds, previous](py::object number, py::object frame) {
            loop.attr("call_soon_threadsafe")(stop_builds);
            call_previous_handler(previous, number, frame);
        });
        signal.attr("signal")(signum, on_signal);
    }
}

bridge::Task run_queued_build(std::shared_ptr<BuildQueue> queue, std::string module_name, py::str pack_name,
                              py::object package_dir, py::object config, py::object key, double time_limit,
                              py::object on_enqueued) {
    if (queue->stopping()) co_return stopped_answer();
    queue->refuse_if_busy(pack_name);
    queue->hook_stop_signals(queue);
    std::shared_ptr<QueuedBuild> build = queue->enqueue(pack_name, config);
    QueueSlot slot(queue, build);
    // Still on this step of the loop: no other request has run since the package took its place.
    if (!on_enqueued.is_none()) on_enqueued();
    if (build->turn) {
        py::object turn = build->turn;
        co_await turn;
    }
    if (queue->stopping()) co_return stopped_answer();

    queue->start(build);
    BuildChild child = start_build_child(module_name, package_dir, config);
    build->process = child.process;
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object waiting = loop.attr("run_in_executor")(py::none(), child_waiter(child, time_limit));
    py::object outcome = co_await std::move(waiting);
    co_return build_answer(outcome, child.process.attr("exitcode"), queue->stopping(), key);
}

}  // namespace tarnel
