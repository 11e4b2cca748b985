// The tree build's scheduler: module children started in listing order as job slots free up,
// polled from this thread, their results taken over strictly in listing order.
#include "cycompile/build_steps.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/log_names.hpp"
#include "common/messages.hpp"
#include "common/python_idioms.hpp"
#include "common/text_files.hpp"
#include "cycompile/module_build.hpp"

namespace tarnel {

namespace {

// How long to sleep when no child has finished; children take seconds each.
constexpr double kPollSeconds = 0.05;

enum class StepState { Pending, Running, Done, Failed };

struct StepProgress {
    StepState state = StepState::Pending;
    // False for a step that failed before its line would have been printed (its setup script
    // could not be made): the line is then left out, as a build one by one leaves it out.
    bool announce_on_failure = true;
    std::exception_ptr failure;
    bool announced = false;
    py::object work_dir = py::none();     // the child's scratch directory and current directory
    py::object child = py::none();        // its subprocess.Popen while it runs
    py::object output = py::none();       // its own output file, open while it runs
    py::object cache_key = py::none();
    py::object cached_file = py::none();  // the module file taken from the cache
};

class StepRunner {
public:
    StepRunner(const BuildRun& run, const std::vector<BuildStep>& steps)
        : run_(run), steps_(steps), progress_(steps.size()) {
        // Below the caller's directory, as `_build_file` puts it.
        log_path_ = build_log_path(current_logs_dir(), kExtLogKind, run.name);
    }

    void run() {
        try {
            while (true) {
                while (!first_failure_ && next_ < steps_.size() && running_ < run_.jobs)
                    begin(next_++);
                collect_finished();
                const bool progressed = take_over_finished();
                if (head_ == steps_.size()) break;
                if (!progressed) py::module_::import("time").attr("sleep")(kPollSeconds);
            }
        } catch (...) {
            // Also on KeyboardInterrupt: no child outlives the build.
            stop_children(0);
            close_file(log_);
            throw;
        }
        close_file(log_);
    }

private:
    void begin(size_t index) {
        const BuildStep& step = steps_[index];
        if (!step.compiled) {
            try {
                py::module_::import("shutil").attr("copy")(step.source, step.destination);
                progress_[index].state = StepState::Done;
            } catch (...) {
                fail(index, std::current_exception(), false);
            }
            return;
        }
        begin_module(index);
    }

    void begin_module(size_t index) {
        auto os = py::module_::import("os");
        auto os_path = os.attr("path");
        auto builtins = py::module_::import("builtins");
        const BuildStep& step = steps_[index];
        StepProgress& progress = progress_[index];
        const py::str& module_name = step.module_name;
        try {
            os.attr("makedirs")(step.destination, py::arg("exist_ok") = true);
            if (run_.cache != nullptr) {
                progress.cache_key = run_.cache->key_for(step.source, module_name);
                progress.cached_file = run_.cache->restore(
                    progress.cache_key, module_file_stem(step.source), step.destination);
            }
            if (progress.cached_file.is_none()) {
                progress.work_dir = os_path.attr("abspath")(
                    os_path.attr("join")(run_.tmp_base, "jobs", py::str(py::int_(index))));
                // A scratch directory kept by an earlier call with clear=False starts afresh.
                if (truthy(os_path.attr("exists")(progress.work_dir)))
                    py::module_::import("shutil").attr("rmtree")(progress.work_dir);
                py::object build_dir = os_path.attr("join")(progress.work_dir, "build");
                os.attr("makedirs")(build_dir);
                // The child writes its module into an empty directory of its own, never into
                // the staging tree: there the upload's own files lie, and none of them may
                // pass for the compiled module (nor enter the module cache as one).
                os.attr("makedirs")(output_dir(progress));
                write_setup_script(run_.globals,
                                   module_setup_context(module_name, step.source, build_dir,
                                                        output_dir(progress), run_.abi),
                                   os_path.attr("join")(progress.work_dir, "setup.py"));
            }
        } catch (...) {
            fail(index, std::current_exception(), false);
            return;
        }
        try {
            open_log();
            if (!progress.cached_file.is_none()) {
                progress.state = StepState::Done;
                return;
            }
            progress.output = builtins.attr("open")(
                os_path.attr("join")(progress.work_dir, "output.log"), "wb");
            progress.child = start_module_child(run_.confinement, run_.command, progress.work_dir,
                                                step.source, progress.output);
            progress.state = StepState::Running;
            ++running_;
        } catch (...) {
            close_file(progress.output);
            fail(index, std::current_exception(), true);
        }
    }

    void collect_finished() {
        for (size_t index = head_; index < next_; ++index) {
            StepProgress& progress = progress_[index];
            if (progress.state != StepState::Running) continue;
            py::object returncode = progress.child.attr("poll")();
            if (returncode.is_none()) continue;
            --running_;
            close_file(progress.output);
            if (returncode.cast<int>() == 0) {
                progress.state = StepState::Done;
                continue;
            }
            py::object out_of_memory = memory_limit_message(
                run_.confinement, py::module_::import("os").attr("path").attr("join")(progress.work_dir, "output.log"));
            fail(index,
                 std::make_exception_ptr(std::runtime_error(
                     out_of_memory.is_none() ? failure_text(steps_[index]) : out_of_memory.cast<std::string>())),
                 true);
        }
    }

    // Takes over the steps at the head of the listing that have ended, in order; raises the
    // error of a failed one. True when any step was taken over.
    bool take_over_finished() {
        bool progressed = false;
        while (head_ < steps_.size()) {
            const BuildStep& step = steps_[head_];
            StepProgress& progress = progress_[head_];
            if (progress.state == StepState::Pending) break;
            const bool failed_unannounced =
                progress.state == StepState::Failed && !progress.announce_on_failure;
            if (step.compiled && !progress.announced && !failed_unannounced) {
                print_build_started(step.source, run_.python);
                progress.announced = true;
            }
            if (progress.state == StepState::Running) break;
            if (step.compiled) keep_module_output(step, progress);
            if (progress.state == StepState::Failed) std::rethrow_exception(progress.failure);
            if (step.compiled) keep_module_result(step, progress);
            ++head_;
            progressed = true;
        }
        return progressed;
    }

    // Moves what a finished or failed child left into the places a one-by-one build leaves it:
    // its output into the log, its setup script to T/tmp/setup.py.
    void keep_module_output(const BuildStep& step, StepProgress& progress) {
        auto os = py::module_::import("os");
        auto os_path = os.attr("path");
        if (!progress.cached_file.is_none()) {
            // A reused module whose step failed (the log could not be opened) has nothing to note.
            if (progress.state != StepState::Done) return;
            py::str note = py::str("reused the cached build of {!r} as module {!r} (cache entry {})\n")
                               .format(step.source, step.module_name, progress.cache_key);
            log_.attr("write")(note.attr("encode")("utf-8", "surrogateescape"));
            log_.attr("flush")();
            return;
        }
        if (progress.work_dir.is_none()) return;
        py::object output_path = os_path.attr("join")(progress.work_dir, "output.log");
        if (!log_.is_none() && truthy(os_path.attr("exists")(output_path))) {
            auto builtins = py::module_::import("builtins");
            with_open_file(builtins.attr("open")(output_path, "rb"), [&](const py::object& output) {
                py::module_::import("shutil").attr("copyfileobj")(output, log_);
            });
            log_.attr("flush")();
        }
        py::object setup_path = os_path.attr("join")(progress.work_dir, "setup.py");
        if (truthy(os_path.attr("exists")(setup_path)))
            os.attr("replace")(setup_path, os_path.attr("join")(run_.tmp_base, "setup.py"));
    }

    // Delivers the module that the child compiled into its own output directory (and keeps it
    // in the cache), then removes the child's scratch directory.
    void keep_module_result(const BuildStep& step, StepProgress& progress) {
        if (!progress.cached_file.is_none()) return;
        auto os_path = py::module_::import("os").attr("path");
        auto shutil = py::module_::import("shutil");
        py::str stem = module_file_stem(step.source);
        py::object built = find_built_module(output_dir(progress), stem);
        if (built.is_none())
            raise(PyExc_RuntimeError, messages::no_module_built(stem));
        py::object built_path = os_path.attr("join")(output_dir(progress), built);
        shutil.attr("copy")(built_path, os_path.attr("join")(step.destination, built));
        if (run_.cache != nullptr && !progress.cache_key.is_none())
            run_.cache->store(progress.cache_key, built_path);
        shutil.attr("rmtree")(progress.work_dir);
    }

    static py::object output_dir(const StepProgress& progress) {
        return py::module_::import("os").attr("path").attr("join")(progress.work_dir, "out");
    }

    // Records a failed step. No child starts after this, and children later in the listing are
    // stopped now: the first failure in listing order decides, and theirs cannot come first.
    void fail(size_t index, std::exception_ptr failure, bool announced) {
        StepProgress& progress = progress_[index];
        progress.state = StepState::Failed;
        progress.failure = std::move(failure);
        progress.announce_on_failure = announced;
        if (!first_failure_ || index < *first_failure_) first_failure_ = index;
        stop_children(index + 1);
    }

    // Ends the children from `first` on: all are asked to terminate before any is waited for.
    void stop_children(size_t first) {
        for (size_t index = first; index < next_; ++index) {
            StepProgress& progress = progress_[index];
            if (progress.state == StepState::Running && progress.child.attr("poll")().is_none())
                progress.child.attr("terminate")();
        }
        for (size_t index = first; index < next_; ++index) {
            StepProgress& progress = progress_[index];
            if (progress.state != StepState::Running) continue;
            stop_child(progress.child);
            close_file(progress.output);
            progress.state = StepState::Failed;
            --running_;
        }
    }

    // The error of a failed child. For the stable ABI it names the module: the usual cause is
    // code that Cython cannot express with the Limited API, and the fix is per module.
    std::string failure_text(const BuildStep& step) const {
        std::string text = messages::kExtBuildFailed;
        if (!run_.abi) return text;
        return text + " The module " + py::repr(step.module_name).cast<std::string>() +
               " did not compile for the stable ABI (abi3 " + run_.abi->version() +
               "): build the package without abi3, or keep that module as source.";
    }

    void open_log() {
        if (log_.is_none()) log_ = py::module_::import("builtins").attr("open")(log_path_, "ab");
    }

    static void close_file(py::object& file) {
        if (file.is_none()) return;
        py::object open_file = file;
        file = py::none();
        open_file.attr("close")();
    }

    const BuildRun& run_;
    const std::vector<BuildStep>& steps_;
    std::vector<StepProgress> progress_;
    size_t next_ = 0;     // the next step to begin
    size_t head_ = 0;     // the first step not yet taken over
    long running_ = 0;    // children running
    std::optional<size_t> first_failure_;
    py::object log_path_;
    py::object log_ = py::none();  // the shared log, opened at the first module
};

}  // namespace

void run_build_steps(const BuildRun& run, const std::vector<BuildStep>& steps) {
    StepRunner(run, steps).run();
}

}  // namespace tarnel
