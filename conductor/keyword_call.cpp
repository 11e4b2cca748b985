// Calls with keyword arguments and a `**mapping` spread, reporting errors as the interpreter does.
#include "conductor/conductor.hpp"

namespace tarnel::conductor {

namespace {

// How the interpreter names a callable in its call errors: "module.qualname()".
py::str function_text(const py::object& func) {
    if (!py::hasattr(func, "__qualname__")) return py::str(func);
    py::object qualname = func.attr("__qualname__");
    py::object module = py::getattr(func, "__module__", py::none());
    if (!module.is_none() && !module.equal(py::str("builtins")))
        return py::str("{}.{}()").format(module, qualname);
    return py::str("{}()").format(qualname);
}

// Adds every entry of `spread` to `kwargs`, refusing a key already present (as the
// call `f(k=v, **spread)` does): dictionaries by their items, other mappings by
// keys() and item access.
void merge_spread(const py::object& func, py::dict& kwargs, const py::object& spread) {
    try {
        py::object keys = PyDict_Check(spread.ptr()) ? spread : spread.attr("keys")();
        for (py::handle key : keys) {
            if (kwargs.contains(key))
                raise(PyExc_TypeError, py::str("{} got multiple values for keyword argument '{}'")
                                           .format(function_text(func), key));
            kwargs[key] = spread[key];
        }
    } catch (py::error_already_set& error) {
        // Whatever AttributeError the merge meets reads as "not a mapping" to the interpreter too.
        if (!error.matches(PyExc_AttributeError)) throw;
        raise(PyExc_TypeError, py::str("{} argument after ** must be a mapping, not {}")
                                   .format(function_text(func), Py_TYPE(spread.ptr())->tp_name));
    }
}

}  // namespace

py::object call_with_keywords(const py::object& func, const py::dict& named) {
    return func(**named);
}

py::object call_with_keywords(const py::object& func, const py::dict& named,
                              const py::object& spread) {
    py::dict kwargs = named.attr("copy")();
    merge_spread(func, kwargs, spread);
    return func(**kwargs);
}

}  // namespace tarnel::conductor
