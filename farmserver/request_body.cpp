// The size-limited body reader of the protocol handlers.
#include "farmserver/request_body.hpp"

#include "farmserver/refusals.hpp"

namespace tarnel {

namespace {

constexpr int kPayloadTooLarge = 413;

[[noreturn]] void refuse_oversized_body() {
    refuse_request("request body too large", kPayloadTooLarge);
}

}  // namespace

bridge::Task read_json_body(py::object request) {
    py::int_ limit(kMaxRequestBody);
    // The declared length refuses a large body before any of it is read. The HTTP parser
    // has already checked that the header is a number and frames the body by it.
    py::object declared = request.attr("headers").attr("get")("content-length");
    if (!declared.is_none() && py::int_(declared) > limit) refuse_oversized_body();

    // A chunked body declares nothing: count it as it arrives and stop once it passes the limit.
    py::object iterator = request.attr("stream")().attr("__aiter__")();
    py::list pieces;
    std::size_t received = 0;
    for (;;) {
        py::object piece;
        bool ended = false;
        try {
            py::object next = iterator.attr("__anext__")();
            piece = co_await next;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_StopAsyncIteration)) throw;
            ended = true;
        }
        if (ended) break;
        received += py::len(piece);
        if (received > kMaxRequestBody) refuse_oversized_body();
        pieces.append(piece);
    }
    py::object body = py::bytes().attr("join")(pieces);
    pieces = py::list();  // let the pieces go: while parsing, only the joined copy is held
    co_return py::module_::import("json").attr("loads")(body);
}

}  // namespace tarnel
