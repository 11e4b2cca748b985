// What the console shows of a refused request: a bounded, decoded and escaped body.
#include "pushclient/refusal.hpp"

#include <string>

#include "common/console_text.hpp"
#include "common/messages.hpp"

namespace tarnel {

namespace {

constexpr const char* kRedirectNotFollowed = "redirect not followed: HTTP ";

// At most `limit` + 1 bytes of the body: one byte past the limit tells that there is more,
// and nothing beyond it is read (the connection is closed instead of drained).
bridge::Task read_bounded(py::object content, std::size_t limit) {
    py::list pieces;
    std::size_t received = 0;
    while (received <= limit) {
        py::object reading = content.attr("read")(limit + 1 - received);
        py::object piece = co_await std::move(reading);
        const std::size_t size = py::len(piece);
        if (size == 0) break;
        received += size;
        pieces.append(std::move(piece));
    }
    co_return py::bytes("").attr("join")(pieces);
}

// The line that says how much of the body was left out.
py::str cut_line(const py::object& response, std::size_t shown) {
    py::object length = response.attr("content_length");
    // Content-Length counts the encoded bytes: only without a content coding is it the body's size.
    bool plain = response.attr("headers").attr("get")("Content-Encoding").is_none();
    if (!length.is_none() && plain) {
        std::size_t total = length.cast<std::size_t>();
        return py::str("the response body has {} bytes; the first {} are shown, {} left out")
            .format(total, shown, total > shown ? total - shown : 0);
    }
    return py::str("the response body is longer than {} bytes; the first {} are shown, the rest was not read").format(shown, shown);
}

// For a redirect, that it was not followed and where it pointed; then at most
// kRefusalBodyLimit bytes of the body, decoded with replacement characters.
bridge::Task read_refusal(py::object response) {
    py::object status = response.attr("status");
    const long code = status.cast<long>();
    if (code >= 300 && code < 400) {
        // The request went to the address the client was given and stops there: following a
        // redirect would post the token again to wherever the server points.
        py::str location = py::str(response.attr("headers").attr("get")("Location", ""));
        py::print(py::str(kRedirectNotFollowed) + py::str(status) + py::str(" ") + escape_unprintable(location));
    }
    py::object content = response.attr("content");
    py::bytes body = co_await read_bounded(std::move(content), kRefusalBodyLimit);
    const bool cut = py::len(body) > kRefusalBodyLimit;
    if (cut) body = py::bytes(body[py::slice(0, static_cast<Py_ssize_t>(kRefusalBodyLimit), 1)]);
    co_return py::make_tuple(body.attr("decode")("utf-8", "replace"), py::bool_(cut));
}

void print_body(const py::object& response, const py::str& text, bool cut) {
    py::print(escape_unprintable(text));
    if (cut) py::print(cut_line(response, kRefusalBodyLimit));
}

// The answer's JSON object, or None for a body that is not one.
py::object json_object(const py::str& text) {
    try {
        py::object document = py::module_::import("json").attr("loads")(text);
        if (py::isinstance<py::dict>(document)) return document;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
    }
    return py::none();
}

}  // namespace

bridge::Task print_refusal(py::object response) {
    py::object read = co_await read_refusal(response);
    print_body(response, read[py::int_(0)], truthy(read[py::int_(1)]));
    co_return py::none();
}

bridge::Task print_build_refusal(py::object response) {
    py::object read = co_await read_refusal(response);
    py::str text = read[py::int_(0)];
    const bool cut = truthy(read[py::int_(1)]);
    py::dict answer;
    answer["ok"] = false;
    answer["status"] = response.attr("status");
    answer["reason"] = py::none();
    answer["log_tail"] = py::none();
    py::object document = cut ? py::none() : json_object(text);
    if (!document.is_none()) {
        py::object reason = document.attr("get")("reason");
        if (py::isinstance<py::str>(reason)) answer["reason"] = escape_unprintable(reason);
        py::object tail = document.attr("pop")("log_tail", py::none());
        if (py::isinstance<py::str>(tail)) {
            answer["log_tail"] = tail;
            // The rest as the server's framework writes JSON: compact, not ASCII-escaped.
            text = py::module_::import("json").attr("dumps")(document, py::arg("ensure_ascii") = false,
                                                             py::arg("separators") = py::make_tuple(",", ":"));
        }
    }
    print_body(response, text, cut);
    co_return answer;
}

void print_log_tail(const py::object& log_tail) {
    if (!py::isinstance<py::str>(log_tail)) return;
    py::print(messages::kLogTailHeading);
    for (py::handle line : log_tail.attr("split")("\n"))
        py::print(py::str(messages::kLogTailIndent) + escape_unprintable(py::reinterpret_borrow<py::str>(line)));
}

}  // namespace tarnel
