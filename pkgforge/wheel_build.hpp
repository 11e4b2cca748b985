// The wheel build entry point of pkgforge.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// Adds `build_cython_wheel(sources, name, python=sys.executable, target_path=os.getcwd(),
// clear=True, **kwargs)`; both defaults are taken now, when the module loads.
void register_build_cython_wheel(py::module_& m);

// `environ` with SOURCE_DATE_EPOCH set to a fixed default when the caller set none: the time
// of every zip entry that setuptools' bdist_wheel, `wheel tags` and auditwheel write.
py::dict with_source_date_epoch(py::dict environ);

}  // namespace tarnel
