// `_change_dir` for Python callers: contextlib.contextmanager needs a generator, so a
// small generator-like type does the one step (chdir in, yield, chdir back).
#include "cycompile/change_dir.hpp"

namespace tarnel {

namespace {

// Follows the generator protocol that contextlib drives: the first next() enters,
// the second next() (normal exit) or throw() (exception in the block) leaves.
class ChangeDirSteps {
public:
    explicit ChangeDirSteps(py::object destination) : destination_(std::move(destination)) {}

    void next() {
        if (state_ == State::Created) {
            auto os = py::module_::import("os");
            original_dir_ = os.attr("getcwd")();
            state_ = State::Entered;
            try {
                os.attr("chdir")(destination_);
            } catch (...) {
                leave();
                throw;
            }
            return;  // yields None
        }
        if (state_ == State::Entered) leave();
        throw py::stop_iteration();
    }

    // throw(value), or the older throw(type, value, traceback).
    void throw_in(const py::object& type, const py::object& value, const py::object& traceback) {
        if (state_ == State::Entered) leave();
        state_ = State::Done;
        py::object exc = value;
        if (exc.is_none()) {
            exc = type;
        }
        if (PyType_Check(exc.ptr())) exc = exc();  // a bare exception class
        py::object tb = traceback.is_none() ? py::object(exc.attr("__traceback__")) : traceback;
        PyErr_Restore(py::type::handle_of(exc).inc_ref().ptr(), exc.inc_ref().ptr(),
                      tb.is_none() ? nullptr : tb.inc_ref().ptr());
        throw py::error_already_set();
    }

    void close() {
        if (state_ == State::Entered) leave();
        state_ = State::Done;
    }

private:
    enum class State { Created, Entered, Done };

    void leave() {
        state_ = State::Done;
        py::module_::import("os").attr("chdir")(original_dir_);
    }

    py::object destination_;
    py::object original_dir_;
    State state_ = State::Created;
};

}  // namespace

void register_change_dir(py::module_& m) {
    // Registered per module, then hidden: it is an implementation detail of _change_dir.
    // The function below holds the only reference to the type, so it stays registered.
    py::object steps_type = py::class_<ChangeDirSteps>(m, "_ChangeDirSteps", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ChangeDirSteps::next)
        .def("send", [](ChangeDirSteps& self, const py::object&) { self.next(); })
        .def("throw", &ChangeDirSteps::throw_in, py::arg("typ"), py::arg("val") = py::none(),
             py::arg("tb") = py::none())
        .def("close", &ChangeDirSteps::close);
    py::delattr(m, "_ChangeDirSteps");

    py::cpp_function steps(
        [steps_type](py::object destination) { return ChangeDirSteps(std::move(destination)); },
        py::name("_change_dir"), py::scope(m), py::arg("destination"),
        "_change_dir(destination)");
    m.attr("_change_dir") = py::module_::import("contextlib").attr("contextmanager")(steps);
}

}  // namespace tarnel
