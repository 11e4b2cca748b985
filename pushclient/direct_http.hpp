// Keep-alive HTTP/1.1 connections that carry one upload's chunk and merge requests.
//
// A request through an aiohttp session costs its client some 0.15 ms of CPU (request and
// response objects, header merging, cookie filtering, tracing hooks): two thirds of what
// send_app spends on a small file. The chunk and merge requests need none of it: a POST
// of a JSON body to one origin, answered by a status. These connections write the request
// and read the answer's head themselves (asyncio streams), and reuse each connection for
// the next request. What a refusal shows, the retries, the time-out and the errors stay
// aiohttp's: a refusal is handed to print_refusal as a response with the same attributes,
// and transport failures raise aiohttp's exception types.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pybridge/bridge.hpp"

namespace tarnel {

namespace py = pybind11;

class DirectConnections {
public:
    // Connections to the origin of `url`; `timeout` bounds each request in seconds (None: no
    // bound), as an aiohttp session's total time-out does.
    DirectConnections(py::object host, py::object port, py::object ssl, std::string host_header,
                      py::object timeout);

    // The pool for `url` (http or https, no user information), or null when the address is of
    // another kind: its requests then go through aiohttp.
    static std::shared_ptr<DirectConnections> for_url(const py::object& url, py::object timeout);

    // The request target (path and query, encoded as aiohttp sends it) of an address on this origin.
    py::object target_of(const py::object& address);

    // Closes every idle connection; those in use are closed when their request ends.
    void close();

    py::object host, port, ssl;
    std::string host_header;
    py::object timeout;
    py::object slots;  // asyncio.Semaphore: at most kMaxConnections open, as aiohttp's connector
    std::vector<std::pair<py::object, py::object>> idle;  // (StreamReader, StreamWriter)
    std::unordered_map<std::string, py::object> targets;  // address -> request target
};
using DirectConnectionsPtr = std::shared_ptr<DirectConnections>;

// POST of the JSON `body` to `target` on one of the pool's connections. Ends as the aiohttp
// path's answer check does: True on 200; the status (an int) for 502/503/504 when `retry`;
// otherwise print_refusal has shown the answer and the result is False. A failed connection
// raises aiohttp.ClientConnectionError (ClientOSError, ServerDisconnectedError, ...); the
// time-out raises TimeoutError.
bridge::Task direct_post(DirectConnectionsPtr pool, py::object target, py::bytes body, bool retry);

}  // namespace tarnel
