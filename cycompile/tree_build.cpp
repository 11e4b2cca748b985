// Placeholder until the tree build lands.
#include "cycompile/builds.hpp"
namespace tarnel {
void register_build_cython_extensions(py::module_&) {}
}
