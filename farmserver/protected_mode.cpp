// Who a server on the built-in key serves, and the lines that tell its operator.
#include "farmserver/protected_mode.hpp"

#include "common/python_idioms.hpp"
#include "farmserver/refusals.hpp"

namespace tarnel {

namespace {

constexpr const char* kRefusal =
    "This build server uses the built-in key, which every copy of tarnel_build carries, so it "
    "serves only clients on its own machine (protected mode). To serve this client, give the "
    "server and every client the same key of their own in TARNEL_BUILD_KEY (64 hexadecimal "
    "digits), made with: python -c \"import secrets; print(secrets.token_hex(32))\"; then "
    "restart the server. Starting the server with --no-protected-mode also serves other "
    "machines, but then anyone who reaches it can upload, build and publish.";

// The client's address as the server saw it (uvicorn reports it; no client, as on a Unix
// socket, or a name that is no address counts as remote). An IPv4 address carried in IPv6
// ("::ffff:127.0.0.1") is judged as IPv4.
bool is_loopback_client(const py::object& request) {
    py::object client = request.attr("client");
    if (client.is_none()) return false;
    py::object address;
    try {
        address = py::module_::import("ipaddress").attr("ip_address")(client.attr("host"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
    py::object mapped = py::getattr(address, "ipv4_mapped", py::none());
    if (!mapped.is_none()) address = mapped;
    return truthy(address.attr("is_loopback"));
}

}  // namespace

void refuse_unless_loopback_client(const py::object& request) {
    if (!is_loopback_client(request)) refuse_request(kRefusal, "FORBIDDEN");
}

void announce_key_and_protection(bool builtin_key, bool protected_mode) {
    if (!builtin_key) {
        py::print("tarnel-build-api: key from TARNEL_BUILD_KEY; protected mode off "
                  "(clients are served from any address, with that key)",
                  py::arg("flush") = true);
        return;
    }
    if (protected_mode) {
        py::print("tarnel-build-api: built-in key; protected mode on: only clients on this machine "
                  "(loopback) are served; set TARNEL_BUILD_KEY to serve others",
                  py::arg("flush") = true);
        return;
    }
    py::print("tarnel-build-api: built-in key; protected mode off", py::arg("flush") = true);
    py::print("WARNING: protected mode is off while the built-in key is in use: anyone who can reach "
              "this port can upload, build and publish packages with this server's index login. "
              "Set TARNEL_BUILD_KEY on the server and its clients instead.",
              py::arg("file") = py::module_::import("sys").attr("stderr"), py::arg("flush") = true);
}

}  // namespace tarnel
