// How one co_await starts and ends: finding the awaited iterator and taking its first step.
#include "pybridge/task.hpp"

#include "pybridge/coroutine_object.hpp"

namespace tarnel::bridge {

namespace {

// A generator decorated with types.coroutine: awaitable as it is.
bool is_iterable_coroutine(PyObject* obj) {
    if (!PyGen_CheckExact(obj)) return false;
    py::object flags = py::handle(obj).attr("gi_code").attr("co_flags");
    return (flags.cast<int>() & CO_ITERABLE_COROUTINE) != 0;
}

bool is_coroutine_like(PyObject* obj) {
    return PyCoro_CheckExact(obj) || is_bridge_coroutine(obj) || is_iterable_coroutine(obj);
}

[[noreturn]] void raise_with_type_name(const char* format, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, format, Py_TYPE(obj)->tp_name);
    throw py::error_already_set();
}

// The iterator that `await obj` delegates to, found as CPython's await finds it:
// coroutines themselves, otherwise what the type's __await__ returns.
py::object awaitable_iterator(const py::handle& awaitable) {
    PyObject* obj = awaitable.ptr();
    if (is_coroutine_like(obj)) return py::reinterpret_borrow<py::object>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    unaryfunc get_iterator = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!get_iterator) raise_with_type_name("object %.100s can't be used in 'await' expression", obj);
    auto iterator = py::reinterpret_steal<py::object>(get_iterator(obj));
    if (!iterator) throw py::error_already_set();
    if (is_coroutine_like(iterator.ptr())) throw py::type_error("__await__() returned a coroutine");
    if (!PyIter_Check(iterator.ptr()))
        raise_with_type_name("__await__() returned non-iterator of type '%.100s'", iterator.ptr());
    return iterator;
}

}  // namespace

Task::Awaiter Task::promise_type::await_transform(const py::handle& awaitable) {
    py::object iterator = awaitable_iterator(awaitable);
    // The first step runs right away: an awaitable that is already complete (or
    // finishes without yielding) resumes the body without a suspension.
    PyObject* step = nullptr;
    switch (PyIter_Send(iterator.ptr(), Py_None, &step)) {
        case PYGEN_NEXT:
            inner = std::move(iterator);
            yielded = py::reinterpret_steal<py::object>(step);
            return Awaiter{this, false};
        case PYGEN_RETURN:
            resume_value = py::reinterpret_steal<py::object>(step);
            return Awaiter{this, true};
        case PYGEN_ERROR:
            break;
    }
    throw py::error_already_set();
}

Task::Awaiter Task::promise_type::await_transform(py::object&& awaitable) {
    py::object owned = std::move(awaitable);
    return await_transform(static_cast<const py::handle&>(owned));
}

Task::Awaiter Task::promise_type::await_transform(Task&& task) {
    return await_transform(make_coroutine(std::move(task), py::str("task"), py::str("task")));
}

py::object Task::promise_type::take_resume_value() {
    if (resume_error) {
        py::error_already_set error = std::move(*resume_error);
        resume_error.reset();
        throw error;
    }
    return std::move(resume_value);
}

void Task::promise_type::finish_await(PyObject* value) {
    inner = py::object();
    if (value) {
        resume_value = py::reinterpret_steal<py::object>(value);
    } else {
        resume_error.emplace();
    }
}

}  // namespace tarnel::bridge
