// Placeholder until the single-module build lands.
#include "cycompile/builds.hpp"
namespace tarnel {
void register_build_file(py::module_&) {}
}
