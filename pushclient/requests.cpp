// The three protocol requests (chunk, merge, build) and the module's coroutines that send them.
#include "pushclient/requests.hpp"

#include <string>

#include "common/python_idioms.hpp"
#include "protocol/http_status.hpp"
#include "protocol/token.hpp"
#include "protocol/token_key.hpp"
#include "protocol/wire.hpp"
#include "pushclient/payloads.hpp"
#include "pushclient/refusal.hpp"

namespace tarnel {

namespace {

py::str error_text_of(const py::error_already_set& error) {
    return py::str("{}: {}").format(py::type::of(error.value()).attr("__name__"), error.value());
}

// Chunk and merge requests are sent again after a lost connection or a gateway's
// 502/503/504 (a proxy restarting, a busy server): at most kRetries more times, waiting
// kFirstRetryDelay, then twice as long each time. Both are safe to repeat (a chunk lands at
// its offset again, a merge is refused rather than repeated when its part file has gone). The
// build request never is: a second one would build and publish again. Nothing follows a 4xx.
constexpr int kRetries = 3;
constexpr double kFirstRetryDelay = 0.2;

bool is_gateway_status(long code) {
    return code == http_status_code("BAD_GATEWAY") || code == http_status_code("SERVICE_UNAVAILABLE") ||
           code == http_status_code("GATEWAY_TIMEOUT");
}

// True on 200; the status itself (an int) when it is worth another try and `retry` allows
// one; otherwise the refusal is printed and False.
bridge::Task check_response(py::object response, bool retry) {
    py::object status = response.attr("status");
    if (status.equal(http_status("OK"))) co_return true;
    if (retry && is_gateway_status(status.cast<long>())) co_return py::int_(status);
    co_await print_refusal(std::move(response));
    co_return false;
}

// The build request's answer: {"ok", "status", "reason", "log_tail"} (see print_build_refusal).
bridge::Task build_response(py::object response) {
    py::object status = response.attr("status");
    if (status.equal(http_status("OK"))) {
        py::dict answer;
        answer["ok"] = true;
        answer["status"] = status;
        answer["reason"] = py::none();
        answer["log_tail"] = py::none();
        co_return answer;
    }
    py::object answer = co_await print_build_refusal(std::move(response));
    co_return answer;
}

enum class Answer { Accepted, BuildAnswer };

// POST of a sealed JSON body: the same request as session.post(address,
// json={"data": token}) (an application/json payload in UTF-8), without
// serialising the token again. A redirect is not followed: it is answered like a
// refusal, and the token never goes to an address that the caller did not name.
// `retry` allows the repeats described at kRetries. With `direct`, the request goes on
// those connections (chunk and merge requests of send_app), answered and retried alike.
bridge::Task post_sealed(py::object session, py::object address, py::bytes body, py::object timeout, bool retry,
                         Answer kind, DirectConnectionsPtr direct = nullptr) {
    py::object asyncio = py::module_::import("asyncio");
    py::object connection_error = py::module_::import("aiohttp").attr("ClientConnectionError");
    double delay = kFirstRetryDelay;
    py::object target = direct ? direct->target_of(address) : py::object();
    for (int attempt = 0;; ++attempt) {
        const bool may_retry = retry && attempt < kRetries;
        std::exception_ptr failure;
        py::object answered;
        py::object cause;
        try {
            if (direct) {
                answered = co_await direct_post(direct, target, body, may_retry);
            } else {
                py::object payload = py::module_::import("aiohttp.payload")
                                         .attr("BytesPayload")(body, py::arg("content_type") = "application/json",
                                                               py::arg("encoding") = "utf-8");
                py::object request = timeout ? session.attr("post")(address, py::arg("data") = payload,
                                                                    py::arg("allow_redirects") = false,
                                                                    py::arg("timeout") = timeout)
                                             : session.attr("post")(address, py::arg("data") = payload,
                                                                    py::arg("allow_redirects") = false);
                payload = py::object();
                auto on_response = [may_retry, kind](py::object response) {
                    return kind == Answer::BuildAnswer ? build_response(std::move(response))
                                                       : check_response(std::move(response), may_retry);
                };
                answered = co_await bridge::async_with(request, on_response);
            }
        } catch (py::error_already_set& error) {
            failure = std::current_exception();
            if (may_retry && PyErr_GivenExceptionMatches(error.type().ptr(), connection_error.ptr())) {
                cause = error_text_of(error);
                failure = nullptr;
            }
        }
        if (failure) std::rethrow_exception(failure);
        if (!cause) {
            if (!py::isinstance<py::int_>(answered) || py::isinstance<py::bool_>(answered)) co_return answered;
            cause = py::str("HTTP {}").format(answered);
        }
        py::print(py::str("retrying {} in {:.1f} s after {} (attempt {} of {})")
                      .format(address, delay, cause, attempt + 2, kRetries + 1));
        py::object waiting = asyncio.attr("sleep")(delay);
        co_await std::move(waiting);
        delay *= 2;
    }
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
                                                  total, token_key(), py::none());
    co_return py::int_(truthy(sent) ? py::len(chunk) : 0);
}

bridge::Task upload_build(py::object session, py::object url, py::object pack_name, py::object dir_path,
                          py::object config) {
    py::object answer = co_await send_build_request(session, url, pack_name, dir_path, config, token_key(), py::none());
    co_return py::bool_(truthy(answer["ok"]));
}

}  // namespace

bridge::Task send_chunk_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object file_id, py::object offset,
                                py::object chunk, py::object total, py::object key, py::object upload_id,
                                DirectConnectionsPtr direct) {
    py::bytes body;
    {
        std::string plaintext = chunk_plaintext(pack_name, dir_path, file_id, offset, chunk, total, upload_id);
        body = seal_request_body(plaintext, key);
    }
    chunk = py::object();  // only the sealed body stays while the request is out
    py::object address = url + py::str(wire::kChunkPath);
    py::object sent =
        co_await post_sealed(session, address, std::move(body), py::object(), true, Answer::Accepted, direct);
    co_return sent;
}

bridge::Task send_merge_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object file_id, py::object file_name,
                                py::object key, py::object upload_id, DirectConnectionsPtr direct) {
    py::bytes plaintext = payload_plaintext(
        {{"pack_name", pack_name}, {"dir_path", dir_path}, {"file_id", file_id}, {"file_name", file_name}},
        upload_id);
    py::bytes body = seal_request_body(plaintext, key);
    py::object address = url + py::str(wire::kMergePath);
    py::object sent =
        co_await post_sealed(session, address, std::move(body), py::object(), true, Answer::Accepted, direct);
    co_return sent;
}

bridge::Task send_build_request(py::object session, py::object url, py::object pack_name,
                                py::object dir_path, py::object config, py::object key, py::object upload_id) {
    py::bytes plaintext =
        payload_plaintext({{"pack_name", pack_name}, {"dir_path", dir_path}, {"config", config}}, upload_id);
    py::bytes body = seal_request_body(plaintext, key);
    py::object address = url + py::str(wire::kBuildPath);
    py::object timeout = without_total_timeout(session);
    py::object answer = co_await post_sealed(session, address, std::move(body), timeout, false, Answer::BuildAnswer);
    co_return answer;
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
            return send_merge_request(a[0], a[1], a[2], a[3], a[4], a[5], token_key(), py::none());
        });
    bridge::def_coroutine(
        m, "_upload_build", "_upload_build(session, url, pack_name, dirs, config)",
        {{"session"}, {"url"}, {"pack_name"}, {"dirs"}, {"config"}},
        [](bridge::Arguments a) { return upload_build(a[0], a[1], a[2], a[3], a[4]); });
}

}  // namespace tarnel
