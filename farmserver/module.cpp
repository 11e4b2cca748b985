// Module farmserver: the remote build server (chunk store, file merge, builds through the conductor).
#include <pybind11/pybind11.h>

#include "farmserver/app.hpp"
#include "farmserver/build_child.hpp"
#include "farmserver/command_line.hpp"
#include "farmserver/conductor_binding.hpp"
#include "protocol/token_functions.hpp"

namespace py = pybind11;

PYBIND11_MODULE(farmserver, m) {
    py::options options;
    // Only functions registered while this options object lives, through the end of this block,
    // leave pybind11's generated signature line out of their docstrings.
    options.disable_function_signatures();

    // These imports become attributes of farmserver under their own names before any register_
    // call below runs.
    for (const char* name : {"base64", "json", "os", "shutil", "sys", "click", "uvicorn"})
        m.attr(name) = py::module_::import(name);
    m.attr("AES") = py::module_::import("Crypto.Cipher.AES");
    m.attr("FastAPI") = py::module_::import("fastapi").attr("FastAPI");
    m.attr("Request") = py::module_::import("fastapi").attr("Request");
    tarnel::import_conductor(m);

    // The conductor import above precedes these, so whatever it sets on m exists when they run.
    tarnel::create_build_conductor(m);
    tarnel::register_decrypt(m);
    tarnel::register_build_job(m);
    tarnel::register_run_app(m);
    tarnel::register_main(m);
}
