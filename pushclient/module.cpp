// Module pushclient: uploads a source tree to a remote build server and has it built.
#include <pybind11/pybind11.h>

#include "common/listing.hpp"
#include "protocol/token_functions.hpp"
#include "pushclient/requests.hpp"
#include "pushclient/send_app.hpp"

namespace py = pybind11;

PYBIND11_MODULE(pushclient, m) {
    py::options options;
    // pybind11 then adds no generated signature to docstrings; each coroutine registered below
    // passes its own signature text instead.
    options.disable_function_signatures();

    // Each imported module becomes an attribute of this module, so it can be reached under that
    // name through the module.
    for (const char* name : {"asyncio", "base64", "json", "os", "uuid"}) m.attr(name) = py::module_::import(name);
    m.attr("deque") = py::module_::import("collections").attr("deque");
    m.attr("aiohttp") = py::module_::import("aiohttp");
    m.attr("AES") = py::module_::import("Crypto.Cipher.AES");

    m.attr("MAX_CONCURRENCY") = 5;
    auto os_path = py::module_::import("os").attr("path");
    m.attr("BASE_DIR") = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
    // 1048576 bytes is 1 MiB (2^20).
    m.attr("CHUNK_SIZE") = 1048576;

    // The module's functions and coroutines are added last, once the attributes above are set.
    tarnel::register_encrypt(m);
    tarnel::register_path_file_dict(m);
    tarnel::register_upload_requests(m);
    tarnel::register_send_app(m);
}
