// The Python coroutine object that drives a C++ Task from send/throw/close.
//
// It follows CPython's own coroutine object: `send`/`__next__` step the body,
// delegating to the iterator of the pending co_await (yield-from semantics);
// `throw` goes to that iterator first, so cancellation reaches whatever is
// awaited; `close` throws GeneratorExit in; the end of the body is reported as
// PYGEN_RETURN through the raw am_send slot, so completing costs no C++ exception.
#include "pybridge/coroutine_object.hpp"

#include <new>
#include <utility>

#include <structmember.h>

#include "common/python_idioms.hpp"
#include "pybridge/coroutine_exceptions.hpp"
#include "pybridge/errors.hpp"

namespace tarnel::bridge {

namespace {

enum class State : unsigned char { Created, Suspended, Running, Finished };

struct CoroutineObject {
    PyObject_HEAD
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* function;  // owner of the body's callable, or null
    Task::Handle frame;  // null once the body has ended (or was never run)
    State state;
};

CoroutineObject* as_coroutine(PyObject* obj) { return reinterpret_cast<CoroutineObject*>(obj); }

void destroy_frame(CoroutineObject* self) noexcept {
    if (Task::Handle frame = std::exchange(self->frame, {})) frame.destroy();
}

PySendResult fail(PyObject* type, const char* message, PyObject** out) {
    PyErr_SetString(type, message);
    *out = nullptr;
    return PYGEN_ERROR;
}

// A running coroutine cannot be entered again, nor a finished one resumed (CPython's own
// errors); true with the error set and `*out` cleared when `self` is either.
bool refuse_reentry(CoroutineObject* self, PyObject** out) {
    if (self->state == State::Running) {
        fail(PyExc_ValueError, "coroutine already executing", out);
        return true;
    }
    if (self->state == State::Finished) {
        fail(PyExc_RuntimeError, "cannot reuse already awaited coroutine", out);
        return true;
    }
    return false;
}

// Resumes the body until it waits on an awaitable that yielded, or ends.
PySendResult run(CoroutineObject* self, PyObject** out) {
    Task::Handle frame = self->frame;
    self->state = State::Running;
    frame.resume();
    Task::promise_type& promise = frame.promise();
    if (!frame.done()) {
        self->state = State::Suspended;
        *out = promise.yielded.release().ptr();
        return PYGEN_NEXT;
    }
    self->state = State::Finished;
    std::exception_ptr failure = std::move(promise.failure);
    py::object result = std::move(promise.result);
    // Release the frame now: its parameters may hold large objects (chunk data)
    // that must not live as long as whoever keeps the finished coroutine object.
    destroy_frame(self);
    if (failure) {
        set_python_error(failure);
        convert_escaping_stop_iteration();
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result.release().ptr();
    return PYGEN_RETURN;
}

// The pending await ended with `value` (owned), or with the current error when
// `value` is null; the body continues from its co_await.
PySendResult resume_after_await(CoroutineObject* self, PyObject* value, PyObject** out) {
    self->frame.promise().finish_await(value);
    return run(self, out);
}

PySendResult send_into(PyObject* obj, PyObject* arg, PyObject** out) {
    CoroutineObject* self = as_coroutine(obj);
    try {
        if (refuse_reentry(self, out)) return PYGEN_ERROR;
        if (self->state == State::Created) {
            if (arg != Py_None)
                return fail(PyExc_TypeError, "can't send non-None value to a just-started coroutine", out);
            return run(self, out);
        }
        PyObject* step = nullptr;
        self->state = State::Running;
        PySendResult status = PyIter_Send(self->frame.promise().inner.ptr(), arg, &step);
        self->state = State::Suspended;
        if (status == PYGEN_NEXT) {
            *out = step;
            return PYGEN_NEXT;
        }
        return resume_after_await(self, status == PYGEN_RETURN ? step : nullptr, out);
    } catch (...) {
        set_python_error(std::current_exception());
        *out = nullptr;
        return PYGEN_ERROR;
    }
}

// Closes the iterator of a pending await before GeneratorExit is thrown into the
// body, as CPython does; false with the error set when closing it failed.
bool close_iterator(const py::object& iterator) {
    py::object close = optional_attr(iterator, "close");
    if (!close) return true;
    PyObject* result = PyObject_CallNoArgs(close.ptr());
    Py_XDECREF(result);
    return result != nullptr;
}

// Throws the exception instance `exc` into the coroutine.
PySendResult throw_into(PyObject* obj, PyObject* exc, PyObject** out) {
    CoroutineObject* self = as_coroutine(obj);
    try {
        if (refuse_reentry(self, out)) return PYGEN_ERROR;
        if (self->state == State::Created) {
            // The body never starts: the exception leaves right away.
            self->state = State::Finished;
            destroy_frame(self);
            restore_exception(exc);
            *out = nullptr;
            return PYGEN_ERROR;
        }
        py::object inner = self->frame.promise().inner;
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            self->state = State::Running;
            bool closed = close_iterator(inner);
            self->state = State::Suspended;
            if (closed) restore_exception(exc);
            return resume_after_await(self, nullptr, out);
        }
        py::object throw_method = optional_attr(inner, "throw");
        if (!throw_method) {
            restore_exception(exc);
            return resume_after_await(self, nullptr, out);
        }
        self->state = State::Running;
        PyObject* step = PyObject_CallOneArg(throw_method.ptr(), exc);
        self->state = State::Suspended;
        if (step) {
            *out = step;
            return PYGEN_NEXT;
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration))
            return resume_after_await(self, take_stop_iteration_value(), out);
        return resume_after_await(self, nullptr, out);
    } catch (...) {
        if (self->state == State::Running) self->state = State::Suspended;
        set_python_error(std::current_exception());
        *out = nullptr;
        return PYGEN_ERROR;
    }
}

PyObject* coroutine_iternext(PyObject* obj) {
    PyObject* out = nullptr;
    PySendResult status = send_into(obj, Py_None, &out);
    return result_as_stop_iteration(status, out);
}

PyObject* coroutine_send(PyObject* obj, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult status = send_into(obj, arg, &out);
    if (status == PYGEN_RETURN && out == Py_None) {
        // send() always reports the end with StopIteration, even for None.
        Py_DECREF(out);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    return result_as_stop_iteration(status, out);
}

PyObject* coroutine_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = exception_from_throw_args(args, nargs);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult status = throw_into(obj, exc, &out);
    Py_DECREF(exc);
    return result_as_stop_iteration(status, out);
}

PyObject* coroutine_close(PyObject* obj, PyObject*) {
    CoroutineObject* self = as_coroutine(obj);
    switch (self->state) {
        case State::Created:
            self->state = State::Finished;
            destroy_frame(self);
            Py_RETURN_NONE;
        case State::Finished:
            Py_RETURN_NONE;
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case State::Suspended:
            break;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    PySendResult status = throw_into(obj, exit, &out);
    Py_DECREF(exit);
    switch (status) {
        case PYGEN_NEXT:
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        case PYGEN_RETURN:
            return out;
        case PYGEN_ERROR:
            break;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Like CPython: a coroutine dropped before it ran warns, one dropped while it waits
// is closed, so the body's clean-up (async with exits, RAII) runs.
void coroutine_finalize(PyObject* obj) {
    CoroutineObject* self = as_coroutine(obj);
    if (self->state != State::Created && self->state != State::Suspended) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (self->state == State::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             self->qualname) < 0)
            PyErr_WriteUnraisable(obj);
    } else {
        PyObject* result = coroutine_close(obj, nullptr);
        if (result) {
            Py_DECREF(result);
        } else {
            PyErr_WriteUnraisable(obj);
        }
    }
    PyErr_Restore(type, value, traceback);
}

int coroutine_traverse(PyObject* obj, visitproc visit, void* arg) {
    CoroutineObject* self = as_coroutine(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->function);
    if (self->frame) {
        Task::promise_type& promise = self->frame.promise();
        Py_VISIT(promise.inner.ptr());
        Py_VISIT(promise.yielded.ptr());
        Py_VISIT(promise.resume_value.ptr());
        Py_VISIT(promise.result.ptr());
        if (promise.resume_error) Py_VISIT(promise.resume_error->value().ptr());
    }
    return 0;
}

int coroutine_clear(PyObject* obj) {
    CoroutineObject* self = as_coroutine(obj);
    if (self->state != State::Running) {
        self->state = State::Finished;
        destroy_frame(self);
    }
    Py_CLEAR(self->function);
    return 0;
}

void coroutine_dealloc(PyObject* obj) {
    CoroutineObject* self = as_coroutine(obj);
    PyObject_GC_UnTrack(obj);
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    PyObject_GC_Track(obj);
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    PyObject_GC_UnTrack(obj);
    destroy_frame(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->function);
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(obj)->qualname, obj);
}

PyObject* get_name(PyObject* obj, void*) { return Py_NewRef(as_coroutine(obj)->name); }
PyObject* get_qualname(PyObject* obj, void*) { return Py_NewRef(as_coroutine(obj)->qualname); }

int set_str(PyObject*& field, PyObject* value, const char* attribute) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_SETREF(field, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* obj, PyObject* value, void*) {
    return set_str(as_coroutine(obj)->name, value, "__name__");
}
int set_qualname(PyObject* obj, PyObject* value, void*) {
    return set_str(as_coroutine(obj)->qualname, value, "__qualname__");
}
PyObject* get_running(PyObject* obj, void*) {
    return PyBool_FromLong(as_coroutine(obj)->state == State::Running);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)),
     METH_FASTCALL, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* create_coroutine_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
        {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
        {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
        {Py_am_await, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_am_send, reinterpret_cast<void*>(send_into)},
        {Py_tp_methods, coroutine_methods},
        {Py_tp_getset, coroutine_getset},
        {Py_tp_members, coroutine_members},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        "tarnel_build.native_coroutine",
        static_cast<int>(sizeof(CoroutineObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

// Created on first use and kept for the life of the process; each extension
// module that links the bridge has its own type.
PyTypeObject* created_type = nullptr;

PyTypeObject* coroutine_type() {
    if (!created_type) created_type = create_coroutine_type();
    return created_type;
}

}  // namespace

py::object make_coroutine(Task task, py::str name, py::str qualname, py::handle function) {
    Task::Handle frame = task.release();
    if (!frame) py::pybind11_fail("make_coroutine: the task has no coroutine frame");
    PyTypeObject* type = coroutine_type();
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        frame.destroy();
        throw py::error_already_set();
    }
    CoroutineObject* self = as_coroutine(obj);
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    self->function = Py_XNewRef(function.ptr());
    new (&self->frame) Task::Handle(frame);
    self->state = State::Created;
    return py::reinterpret_steal<py::object>(obj);
}

bool is_bridge_coroutine(PyObject* obj) noexcept {
    return created_type && Py_IS_TYPE(obj, created_type);
}

}  // namespace tarnel::bridge
