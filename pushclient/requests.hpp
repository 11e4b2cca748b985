// The three protocol requests (chunk, merge, build) and the module's coroutines that send them.
#pragma once

#include <pybind11/pybind11.h>

#include "pybridge/bridge.hpp"
#include "pushclient/direct_http.hpp"

namespace tarnel {

namespace py = pybind11;

// Each sends one request sealed under `key` with `session` to url + its path and
// ends with True when it was answered with status 200; otherwise (a redirect
// included, which is not followed) it prints what print_refusal shows of the
// response and ends with False. A lost connection or a 502/503/504 is tried again,
// up to three more times with a growing pause; then a status is a refusal as above
// and a transport error propagates. A str `upload_id` rides in the payload (the server
// then builds from this upload's files alone); None leaves it out. With `direct`, the
// request goes on its connections instead of the session's (same answers and errors).
bridge::Task send_chunk_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object file_id, py::object offset,
                                py::object chunk, py::object total, py::object key, py::object upload_id,
                                DirectConnectionsPtr direct = nullptr);
bridge::Task send_merge_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object file_id, py::object file_name,
                                py::object key, py::object upload_id, DirectConnectionsPtr direct = nullptr);
// The build request waits for the whole remote build: no total time-out (the
// session's connect and read settings stay), and is sent once. Ends with the
// answer {"ok", "status", "reason", "log_tail"} (print_build_refusal).
bridge::Task send_build_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object config, py::object key, py::object upload_id);

// Adds the coroutine functions `_upload_chunk`, `_upload_merga` and `_upload_build`.
void register_upload_requests(py::module_& m);

}  // namespace tarnel
