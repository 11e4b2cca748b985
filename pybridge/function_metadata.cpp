// What makes a bridge function look like an `async def` (or `def`) function to Python's tools.
#include "pybridge/function_metadata.hpp"

namespace tarnel::bridge {

namespace {

py::object signature_of(const py::module_& inspect, const std::vector<Parameter>& parameters) {
    py::object parameter_type = inspect.attr("Parameter");
    py::object kind = parameter_type.attr("POSITIONAL_OR_KEYWORD");
    py::object empty = parameter_type.attr("empty");
    py::list items;
    for (const Parameter& parameter : parameters) {
        items.append(parameter_type(parameter.name, kind,
                                    py::arg("default") = parameter.default_value ? parameter.default_value : empty,
                                    py::arg("annotation") = parameter.annotation ? parameter.annotation : empty));
    }
    return inspect.attr("Signature")(items);
}

// An empty code object flagged as a coroutine's: on 3.11, inspect.iscoroutinefunction
// accepts a function-like object only by its __code__ flags.
py::object coroutine_code(const py::module_& module, const std::string& name) {
    // The code object's filename is the module's __file__ when it has one. Otherwise it is the
    // module name in angle brackets, such as "<mod>".
    std::string filename = py::hasattr(module, "__file__")
                               ? py::str(module.attr("__file__")).cast<std::string>()
                               : "<" + py::str(module.attr("__name__")).cast<std::string>() + ">";
    // PyCode_NewEmpty returns a new reference, or null with the Python error already set, which
    // the next line raises.
    auto code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename.c_str(), name.c_str(), 0)));
    if (!code) throw py::error_already_set();
    // The empty code object's own flags are kept and CO_COROUTINE is added. Code objects are
    // immutable, so replace() returns a new one.
    int flags = code.attr("co_flags").cast<int>() | CO_COROUTINE;
    return code.attr("replace")(py::arg("co_flags") = flags);
}

}  // namespace

void describe_function(const py::object& function, const py::module_& module,
                       const std::string& qualname, const std::string& doc,
                       const std::vector<Parameter>& parameters, bool is_coroutine) {
    auto inspect = py::module_::import("inspect");
    // This takes the text after the last dot. With no dot, rfind gives npos and npos + 1 wraps to
    // 0. So "Outer.method" gives "method" and "run" stays "run".
    const std::string name = qualname.substr(qualname.rfind('.') + 1);
    py::dict annotations;
    py::list defaults;
    for (const Parameter& parameter : parameters) {
        // Only annotated parameters get an entry in __annotations__. Defaults are collected in
        // parameter order: for (a, b=1, c=2), __defaults__ becomes (1, 2).
        if (parameter.annotation) annotations[py::str(parameter.name)] = parameter.annotation;
        if (parameter.default_value) defaults.append(parameter.default_value);
    }

    py::object attributes = function.attr("__dict__");
    attributes["__name__"] = name;
    attributes["__qualname__"] = qualname;
    attributes["__module__"] = module.attr("__name__");
    attributes["__doc__"] = doc;
    attributes["__globals__"] = module.attr("__dict__");
    attributes["__annotations__"] = annotations;
    // With no defaults at all, __defaults__ is None, as on an ordinary Python function.
    attributes["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    attributes["__kwdefaults__"] = py::none();
    attributes["__signature__"] = signature_of(inspect, parameters);
    // A plain function stops here, so it gets no __code__ and none of the coroutine markers.
    if (!is_coroutine) return;

    attributes["__code__"] = coroutine_code(module, name);
    // The asyncio marker is read with a None fallback and set only if it exists.
    // markcoroutinefunction is likewise called only where inspect provides it.
    py::object asyncio_marker = py::getattr(py::module_::import("asyncio.coroutines"), "_is_coroutine", py::none());
    if (!asyncio_marker.is_none()) attributes["_is_coroutine"] = asyncio_marker;
    if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(function);
}

}  // namespace tarnel::bridge
