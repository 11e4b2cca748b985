// The size- and time-limited body reader of the protocol handlers.
#include "farmserver/request_body.hpp"

#include "farmserver/refusals.hpp"
#include "pybridge/async_with.hpp"

namespace tarnel {

namespace {

[[noreturn]] void refuse_oversized_body() {
    refuse_request("request body too large", "REQUEST_ENTITY_TOO_LARGE");
}

}  // namespace

bridge::Task read_json_body(py::object request, BodyLimits limits) {
    py::int_ limit(kMaxRequestBody);
    // The declared length refuses a large body before any of it is read. The HTTP parser
    // has already checked that the header is a number and frames the body by it.
    py::object declared = request.attr("headers").attr("get")("content-length");
    if (!declared.is_none() && py::int_(declared) > limit) refuse_oversized_body();

    py::list pieces;
    UnverifiedBodyHold held(*limits.unverified);
    // A chunked body declares nothing: count it as it arrives and stop once it passes the limit.
    auto receive = [&](py::object) -> bridge::Task {
        py::object iterator = request.attr("stream")().attr("__aiter__")();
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
            const std::size_t size = py::len(piece);
            received += size;
            if (received > kMaxRequestBody) refuse_oversized_body();
            held.add(size);
            pieces.append(piece);
        }
        co_return py::none();
    };

    // One deadline for the whole body: a client that sends a byte now and then is cut off
    // as surely as one that stops.
    bool late = false;
    try {
        py::object deadline = py::module_::import("asyncio").attr("timeout")(limits.timeout);
        bridge::Task receiving = bridge::async_with(deadline, receive);
        co_await std::move(receiving);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TimeoutError)) throw;
        late = true;
    }
    if (late) {
        py::str reason = py::str("request body not received within {:g} seconds").format(limits.timeout);
        refuse_request(reason.cast<std::string>(), "REQUEST_TIMEOUT");
    }

    py::object body = py::bytes().attr("join")(pieces);
    pieces = py::list();  // let the pieces go: while parsing, only the joined copy is held
    co_return py::module_::import("json").attr("loads")(body);
}

}  // namespace tarnel
