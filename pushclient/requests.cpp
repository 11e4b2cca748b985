// The three protocol requests (chunk, merge, build) and the module's coroutines that send them.
#include "pushclient/requests.hpp"

#include <string>

#include "common/python_idioms.hpp"
#include "protocol/token.hpp"
#include "protocol/token_key.hpp"
#include "protocol/wire.hpp"
#include "pushclient/payloads.hpp"
#include "pushclient/refusal.hpp"

namespace tarnel {

namespace {

bridge::Task check_response(py::object response) {
    py::object status = response.attr("status");
    if (status.equal(py::int_(200))) co_return true;
    co_await print_refusal(std::move(response));
    co_return false;
}

// POST of a sealed JSON body: the same request as session.post(address,
// json={"data": token}) (an application/json payload in UTF-8), without
// serialising the token again. A redirect is not followed: it is answered like a
// refusal, and the token never goes to an address that the caller did not name.
bridge::Task post_sealed(py::object session, py::object address, py::bytes body, py::object timeout) {
    py::object payload = py::module_::import("aiohttp.payload")
                             .attr("BytesPayload")(body, py::arg("content_type") = "application/json",
                                                   py::arg("encoding") = "utf-8");
    body = py::bytes();
    py::object request = timeout ? session.attr("post")(address, py::arg("data") = payload,
                                                        py::arg("allow_redirects") = false,
                                                        py::arg("timeout") = timeout)
                                 : session.attr("post")(address, py::arg("data") = payload,
                                                        py::arg("allow_redirects") = false);
    payload = py::object();
    auto on_response = [](py::object response) { return check_response(std::move(response)); };
    py::object answered = co_await bridge::async_with(request, on_response);
    co_return answered;
}

// The session's time-outs without the total one.
py::object without_total_timeout(const py::object& session) {
    py::object current = session.attr("timeout");
    py::dict settings;
    for (const char* name : {"connect", "sock_read", "sock_connect", "ceil_threshold"})
        if (py::hasattr(current, name)) settings[name] = current.attr(name);
    settings["total"] = py::none();
    return py::module_::import("aiohttp").attr("ClientTimeout")(**settings);
}

bridge::Task upload_chunk(py::object session, py::object url, py::object pack_name, py::object dir_path,
                          py::object file_id, py::object offset, py::object chunk, py::object total) {
    py::object sent = co_await send_chunk_request(session, url, pack_name, dir_path, file_id, offset, chunk,
                                                  total, token_key());
    co_return py::int_(truthy(sent) ? py::len(chunk) : 0);
}

}  // namespace

bridge::Task send_chunk_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object file_id, py::object offset,
                                py::object chunk, py::object total, py::object key) {
    py::bytes body;
    {
        std::string plaintext = chunk_plaintext(pack_name, dir_path, file_id, offset, chunk, total);
        body = seal_request_body(plaintext, key);
    }
    chunk = py::object();  // only the sealed body stays while the request is out
    py::object address = url + py::str(wire::kChunkPath);
    py::object sent = co_await post_sealed(session, address, std::move(body), py::object());
    co_return sent;
}

bridge::Task send_merge_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object file_id, py::object file_name,
                                py::object key) {
    py::dict payload;
    payload["pack_name"] = pack_name;
    payload["dir_path"] = dir_path;
    payload["file_id"] = file_id;
    payload["file_name"] = file_name;
    py::bytes body = seal_request_body(payload_plaintext(payload), key);
    py::object address = url + py::str(wire::kMergePath);
    py::object sent = co_await post_sealed(session, address, std::move(body), py::object());
    co_return sent;
}

bridge::Task send_build_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object config, py::object key) {
    py::dict payload;
    payload["pack_name"] = pack_name;
    payload["dir_path"] = dir_path;
    payload["config"] = config;
    py::bytes body = seal_request_body(payload_plaintext(payload), key);
    py::object address = url + py::str(wire::kBuildPath);
    py::object timeout = without_total_timeout(session);
    py::object sent = co_await post_sealed(session, address, std::move(body), timeout);
    co_return sent;
}

void register_upload_requests(py::module_& m) {
    bridge::def_coroutine(
        m, "_upload_chunk", "_upload_chunk(session, url, pack_name, dirs, file_id, start, end, chunk, total_size)",
        {{"session"}, {"url"}, {"pack_name"}, {"dirs"}, {"file_id"}, {"start"}, {"end"}, {"chunk"}, {"total_size"}},
        [](bridge::Arguments a) { return upload_chunk(a[0], a[1], a[2], a[3], a[4], a[5], a[7], a[8]); });
    bridge::def_coroutine(
        m, "_upload_merga", "_upload_merga(session, url, pack_name, dirs, file_id, file_name)",
        {{"session"}, {"url"}, {"pack_name"}, {"dirs"}, {"file_id"}, {"file_name"}},
        [](bridge::Arguments a) {
            return send_merge_request(a[0], a[1], a[2], a[3], a[4], a[5], token_key());
        });
    bridge::def_coroutine(
        m, "_upload_build", "_upload_build(session, url, pack_name, dirs, config)",
        {{"session"}, {"url"}, {"pack_name"}, {"dirs"}, {"config"}},
        [](bridge::Arguments a) { return send_build_request(a[0], a[1], a[2], a[3], a[4], token_key()); });
}

}  // namespace tarnel
