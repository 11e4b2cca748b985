// TarnelConductor, an ordinary class of `object` whose methods subclasses and instances may replace.
#include "conductor/conductor.hpp"

namespace tarnel::conductor {

namespace {

// A function stored in a class namespace binds to instances like a def would.
py::object instance_method(const py::cpp_function& function) {
    // PyInstanceMethod_New wraps the callable so that, once stored in the class namespace, looking
    // it up on an instance binds that instance as the first argument. A bare pybind11 function is
    // a builtin function object and would not bind on its own.
    PyObject* method = PyInstanceMethod_New(function.ptr());
    // A null result means Python has already set an exception, and error_already_set carries it
    // out to the caller of register_conductor_class.
    if (!method) throw py::error_already_set();
    // Stealing takes over the single new reference that PyInstanceMethod_New returned, so it is
    // released once and only once.
    return py::reinterpret_steal<py::object>(method);
}

// Wrapped in builtins.staticmethod, the function is not bound on lookup, so it is called without
// self whether it is reached through the class or through an instance.
py::object static_method(const py::cpp_function& function) {
    return py::module_::import("builtins").attr("staticmethod")(function);
}

}  // namespace

// Built with type() like a class statement would, not as a pybind11 class: the methods call
// each other through self, so a subclass or an instance attribute replaces any of them.
void register_conductor_class(py::module_& m) {
    // The lambdas below capture this object by value, so each method carries its own copy for the
    // pipeline functions that take one.
    ModuleGlobals globals(m);

    // This dict plays the part of a class statement's namespace; __module__ and __qualname__ are
    // set as such a statement would set them.
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "TarnelConductor";
    body["_build_config"] = static_method(py::cpp_function(
        &build_config, py::name("_build_config"), py::doc("TarnelConductor._build_config()")));
    // The wrapper passes self on to build_wheel, so that any further steps it takes go through the
    // instance and honour any overrides.
    body["_build_wheel"] = instance_method(py::cpp_function(
        [globals](const py::object& self, const py::object& config) {
            return build_wheel(globals, self, config);
        },
        py::name("_build_wheel"), py::arg("self"), py::arg("config"),
        py::doc("TarnelConductor._build_wheel(self, config)")));
    // fast is optional and defaults to False, as the docstring shows.
    body["_build_ext_wheel"] = instance_method(py::cpp_function(
        [globals](const py::object& self, const py::object& config, const py::object& fast) {
            return build_ext_wheel(globals, self, config, fast);
        },
        py::name("_build_ext_wheel"), py::arg("self"), py::arg("config"), py::arg("fast") = false,
        py::doc("TarnelConductor._build_ext_wheel(self, config, fast=False)")));
    body["_save_lib"] = static_method(py::cpp_function(
        [globals](const py::object& sources, const py::object& target_path, const py::object& name,
            const py::object& version) { save_lib(globals, sources, target_path, name, version); },
        py::name("_save_lib"), py::arg("sources"), py::arg("target_path"), py::arg("name"),
        py::arg("version"), py::doc("TarnelConductor._save_lib(sources, target_path, name, version)")));
    // These pypi methods take no module state, so the free functions are bound directly with their
    // own signatures.
    body["_build_wheel_pypi"] = instance_method(py::cpp_function(
        &build_wheel_pypi, py::name("_build_wheel_pypi"), py::arg("self"), py::arg("config"),
        py::doc("TarnelConductor._build_wheel_pypi(self, config)")));
    body["_build_ext_wheel_pypi"] = instance_method(py::cpp_function(
        &build_ext_wheel_pypi, py::name("_build_ext_wheel_pypi"), py::arg("self"), py::arg("config"),
        py::doc("TarnelConductor._build_ext_wheel_pypi(self, config)")));
    body["build_ext_wheel_pypi_fastapi"] = instance_method(py::cpp_function(
        &build_ext_wheel_pypi_fastapi, py::name("build_ext_wheel_pypi_fastapi"), py::arg("self"),
        py::arg("config"), py::doc("TarnelConductor.build_ext_wheel_pypi_fastapi(self, config)")));
    body["_upload_pypi"] = static_method(py::cpp_function(
        [globals](const py::object& wheel_paths) { upload_pypi(globals, wheel_paths); },
        py::name("_upload_pypi"), py::arg("wheel_paths"), py::doc("TarnelConductor._upload_pypi(wheel_paths)")));
    body["_upload_wheels"] = static_method(py::cpp_function(
        [globals](const py::object& wheel_paths) { return upload_wheels(globals, wheel_paths); },
        py::name("_upload_wheels"), py::arg("wheel_paths"),
        py::doc("TarnelConductor._upload_wheels(wheel_paths)")));

    // This borrows the static PyType_Type object, which is the builtin type, without owning it.
    // Calling it with a name, an empty tuple of bases and the namespace creates the class with
    // object as its only base.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    m.attr("TarnelConductor") = type("TarnelConductor", py::tuple(), body);
}

}  // namespace tarnel::conductor
