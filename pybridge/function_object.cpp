// The callable type behind coroutine_function/plain_function: argument binding and calls.
#include "pybridge/function_object.hpp"

#include <memory>
#include <string>

#include <structmember.h>

#include "pybridge/coroutine_object.hpp"
#include "pybridge/errors.hpp"
#include "pybridge/function_metadata.hpp"

namespace tarnel::bridge {

namespace {

// What a call needs; the Python-visible metadata lives in the object's __dict__.
struct Callable {
    // name becomes the coroutine's __name__. qualname is used in the coroutine, in repr and in
    // every TypeError message below.
    py::str name;
    py::str qualname;
    // parameter_names and defaults are parallel vectors: index i of each describes parameter i, as
    // filled by new_function.
    std::vector<py::str> parameter_names;
    std::vector<py::object> defaults;  // null: required
    CoroutineBody coroutine_body;      // exactly one of the two bodies is set
    PlainBody plain_body;
};

// The C layout of each function object. dict and weakrefs are located by CPython through the
// offsets published in function_members. vectorcall is the per-instance entry point. The object
// owns callable and deletes it in function_dealloc.
struct FunctionObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
    vectorcallfunc vectorcall;
    Callable* callable;
};

FunctionObject* as_function(PyObject* obj) { return reinterpret_cast<FunctionObject*>(obj); }

const char* plural(Py_ssize_t count) { return count == 1 ? "" : "s"; }

// Required parameters are those with a null default; their count picks CPython's wording. For (a,
// b=1) called with 3 positionals, the message is "f() takes from 1 to 2 positional arguments but 3
// were given".
[[noreturn]] void raise_too_many_positional(const Callable& callable, Py_ssize_t given) {
    Py_ssize_t count = static_cast<Py_ssize_t>(callable.parameter_names.size());
    Py_ssize_t required = 0;
    for (const py::object& default_value : callable.defaults)
        if (!default_value) ++required;
    const char* verb = given == 1 ? "was" : "were";
    if (required == count) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     callable.qualname.ptr(), count, plural(count), given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     callable.qualname.ptr(), required, count, given, verb);
    }
    throw py::error_already_set();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's wording for missing arguments.
[[noreturn]] void raise_missing(const Callable& callable, const std::vector<std::string>& missing) {
    // For ["a", "b", "c"], i=1 adds ", " and i=2 adds ", and ", giving "'a', 'b', and 'c'". For
    // two names, " and " alone is used.
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        names += "'" + missing[i] + "'";
    }
    Py_ssize_t count = static_cast<Py_ssize_t>(missing.size());
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s",
                 callable.qualname.ptr(), count, plural(count), names.c_str());
    throw py::error_already_set();
}

// Pointer identity is tried first as a cheap match; exact string comparison is the fallback. When
// no parameter matches, the result is names.size(), which bind() treats as unknown.
std::size_t parameter_index(const Callable& callable, PyObject* keyword) {
    const auto& names = callable.parameter_names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].ptr() == keyword) return i;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (PyUnicode_Compare(names[i].ptr(), keyword) == 0) return i;
    return names.size();
}

// Binds a vectorcall's arguments to the parameters as Python binds `def f(a, b=1)`.
std::vector<py::object> bind(const Callable& callable, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    const std::size_t count = callable.parameter_names.size();
    // Too many positionals are rejected before any binding, so the message counts only what was
    // given.
    if (static_cast<std::size_t>(nargs) > count) raise_too_many_positional(callable, nargs);
    // Every slot starts null, meaning not yet supplied. That is how a duplicate keyword and a
    // missing argument are both detected below.
    std::vector<py::object> values(count);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    // In vectorcall, keyword values follow the nargs positional values in args, in kwnames order;
    // hence args[nargs + k].
    Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t index = parameter_index(callable, keyword);
        if (index == count) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                         callable.qualname.ptr(), keyword);
            throw py::error_already_set();
        }
        // This catches a keyword naming a parameter that is already filled, either positionally or
        // by an earlier keyword.
        if (values[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                         callable.qualname.ptr(), keyword);
            throw py::error_already_set();
        }
        values[index] = py::reinterpret_borrow<py::object>(args[nargs + k]);
    }
    std::vector<std::string> missing;
    // Empty slots take the stored default. Those without one are collected in parameter order, so
    // a single TypeError names all the missing arguments.
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i]) continue;
        if (callable.defaults[i]) {
            values[i] = callable.defaults[i];
        } else {
            missing.push_back(callable.parameter_names[i].cast<std::string>());
        }
    }
    if (!missing.empty()) raise_missing(callable, missing);
    return values;
}

// PyVectorcall_NARGS strips the offset flag from nargsf. Any C++ exception from binding or from a
// body is turned into a Python error, and null is returned, as the vectorcall protocol expects.
PyObject* function_vectorcall(PyObject* obj, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Callable& callable = *as_function(obj)->callable;
    try {
        Arguments arguments(bind(callable, args, PyVectorcall_NARGS(nargsf), kwnames));
        if (callable.coroutine_body) {
            Task task = callable.coroutine_body(std::move(arguments));
            // Passing obj keeps this function object, and so its Callable and body, alive for as
            // long as the coroutine exists.
            return make_coroutine(std::move(task), callable.name, callable.qualname, obj).release().ptr();
        }
        py::object result = callable.plain_body(std::move(arguments));
        // A body that returns a null object yields None to Python.
        return result ? result.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

// Like a function: looked up on an instance it becomes a bound method.
PyObject* function_descr_get(PyObject* obj, PyObject* instance, PyObject*) {
    // Looked up on the class (no instance, or None), the function returns itself. On an instance
    // it returns a bound method that passes the instance as the first argument.
    if (!instance || instance == Py_None) return Py_NewRef(obj);
    return PyMethod_New(obj, instance);
}

PyObject* function_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(obj)->callable->qualname.ptr(), obj);
}

int function_traverse(PyObject* obj, visitproc visit, void* arg) {
    FunctionObject* self = as_function(obj);
    // Instances of a heap type hold a reference to their type, released in function_dealloc, so
    // the type is visited too.
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->dict);
    // Defaults are Python references held in the Callable, so they are reported here. The
    // std::function bodies cannot be traversed.
    if (self->callable)
        for (const py::object& default_value : self->callable->defaults) Py_VISIT(default_value.ptr());
    return 0;
}

// Only __dict__ is dropped here. The Callable and its defaults stay until function_dealloc deletes
// them.
int function_clear(PyObject* obj) {
    Py_CLEAR(as_function(obj)->dict);
    return 0;
}

// The object is untracked before teardown so the collector never visits it half-freed. The type is
// decref'd last, after tp_free has been read from it.
void function_dealloc(PyObject* obj) {
    FunctionObject* self = as_function(obj);
    PyObject_GC_UnTrack(obj);
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    Py_CLEAR(self->dict);
    delete std::exchange(self->callable, nullptr);
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These read-only members publish where __dict__, the weak-reference list and the vectorcall
// pointer sit inside FunctionObject.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* create_function_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // HAVE_VECTORCALL with tp_call set to PyVectorcall_Call routes every call through the
    // instance's vectorcall field. METHOD_DESCRIPTOR lets CPython call it as a method without
    // building a bound method.
    PyType_Spec type_spec = {
        "tarnel_build.native_function",
        static_cast<int>(sizeof(FunctionObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
            Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

// Created on first use and kept for the life of the process (one per extension module).
PyTypeObject* function_type() {
    // A function-local static is initialized once. If create_function_type throws, the next call
    // tries again.
    static PyTypeObject* type = create_function_type();
    return type;
}

py::object new_function(const py::module_& module, const std::string& qualname, const std::string& doc,
                        std::vector<Parameter> parameters, CoroutineBody coroutine_body,
                        PlainBody plain_body) {
    auto callable = std::make_unique<Callable>();
    callable->name = py::str(qualname.substr(qualname.rfind('.') + 1));
    callable->qualname = py::str(qualname);
    for (const Parameter& parameter : parameters) {
        callable->parameter_names.emplace_back(parameter.name);
        // Binding reads these copies, not __dict__, so assigning __defaults__ from Python does not
        // change how calls bind.
        callable->defaults.push_back(parameter.default_value);
    }
    callable->coroutine_body = std::move(coroutine_body);
    callable->plain_body = std::move(plain_body);
    const bool is_coroutine = static_cast<bool>(callable->coroutine_body);

    PyTypeObject* type = function_type();
    // tp_alloc returns zeroed memory, so dict, weakrefs and callable start null until set. That is
    // why function_traverse checks callable.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::error_already_set();
    as_function(obj)->vectorcall = function_vectorcall;
    // From here the object owns the Callable. If describe_function throws, dropping `function`
    // runs function_dealloc, which deletes it.
    as_function(obj)->callable = callable.release();
    auto function = py::reinterpret_steal<py::object>(obj);
    describe_function(function, module, qualname, doc, parameters, is_coroutine);
    return function;
}

}  // namespace

py::object coroutine_function(const py::module_& module, const std::string& qualname,
                              const std::string& doc, std::vector<Parameter> parameters,
                              CoroutineBody body) {
    return new_function(module, qualname, doc, std::move(parameters), std::move(body), PlainBody());
}

py::object plain_function(const py::module_& module, const std::string& qualname,
                          const std::string& doc, std::vector<Parameter> parameters, PlainBody body) {
    return new_function(module, qualname, doc, std::move(parameters), CoroutineBody(), std::move(body));
}

void def_coroutine(py::module_& module, const char* name, const char* doc,
                   std::vector<Parameter> parameters, CoroutineBody body) {
    // name serves as the qualname here, so __name__ and __qualname__ are the same.
    module.attr(name) = coroutine_function(module, name, doc, std::move(parameters), std::move(body));
}

}  // namespace tarnel::bridge
