// Keep-alive HTTP/1.1 connections for the chunk and merge requests (see direct_http.hpp).
#include "pushclient/direct_http.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "common/python_idioms.hpp"
#include "pushclient/refusal.hpp"

namespace tarnel {

namespace {

// aiohttp's connector opens at most 100 connections at once; so do these.
constexpr long kMaxConnections = 100;
// Longest answer head taken (status line and headers), and the largest body of a 200 read to
// keep its connection: a larger or unframed one closes the connection instead.
constexpr std::size_t kMaxHead = 64 * 1024;
// Also the largest request body appended to the request head and sent in one write; a larger body
// goes out as a second write, so it is never copied into the head's string.
constexpr std::size_t kMaxDrainedBody = 64 * 1024;

py::object aiohttp() { return py::module_::import("aiohttp"); }
py::object asyncio() { return py::module_::import("asyncio"); }

// Raises the exception object `error` itself, with its own type as the class.
[[noreturn]] void raise_instance(const py::object& error) { raise(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error); }

// What aiohttp raises when the server closes the connection before its answer.
[[noreturn]] void server_disconnected() { raise_instance(aiohttp().attr("ServerDisconnectedError")()); }

// The gateway answers a caller may retry: with `retry` set, exchange returns their code instead of
// reading and printing the body.
bool is_gateway_status(long code) { return code == 502 || code == 503 || code == 504; }

// ASCII-only lowering, so header names and options compare case-insensitively; other bytes are
// left as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips spaces and tabs at both ends, and a trailing CR too.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Not an HTTP answer: aiohttp's base error, which is not retried.
[[noreturn]] void malformed_answer(const char* what) {
    // Raised as aiohttp's ClientError, with `what` appended to the message.
    raise_instance(aiohttp().attr("ClientError")(std::string("malformed HTTP answer from the server: ") + what));
}

// The answer's status line and headers.
struct AnswerHead {
    // The three-digit code from the status line; the reason phrase is never read.
    long status = 0;
    // An HTTP/1.0 answer starts with `close` set, since that version closes unless asked to keep
    // the connection.
    bool http10 = false;
    // Values are decoded as latin-1, so every byte maps to one character and no header fails to
    // decode.
    py::list headers;  // [(name, value)] as received
    // Empty when the answer has no Content-Length header; when the header repeats, the last one
    // wins.
    std::optional<std::size_t> content_length;
    // Set when Transfer-Encoding contains "chunked" anywhere, e.g. "gzip, chunked".
    bool chunked = false;
    bool close = false;
};

// `head` is what readuntil returned, ending in the blank line. The status line must be at least 12
// characters, as in "HTTP/1.1 200", with the code in characters 9 to 11: for "HTTP/1.1 404 Not
// Found", from_chars reads "404" and must stop exactly at character 12.
AnswerHead parse_head(std::string_view head) {
    AnswerHead answer;
    std::size_t end = head.find("\r\n");
    std::string_view status_line = head.substr(0, end);
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[8] != ' ')
        malformed_answer("status line");
    answer.http10 = status_line.substr(0, 8) == "HTTP/1.0";
    auto [ptr, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, answer.status);
    if (ec != std::errc() || ptr != status_line.data() + 12 || answer.status < 100) malformed_answer("status");
    answer.close = answer.http10;
    // With no CRLF at all, `at` starts past the end and no headers are parsed.
    std::size_t at = end == std::string_view::npos ? head.size() : end + 2;
    while (at < head.size()) {
        std::size_t line_end = head.find("\r\n", at);
        if (line_end == std::string_view::npos) line_end = head.size();
        std::string_view line = head.substr(at, line_end - at);
        at = line_end + 2;
        // The empty line between the final two CRLFs ends the headers.
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) malformed_answer("header line");
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        std::string key = lower(name);
        if (key == "content-length") {
            std::size_t length = 0;
            // Only plain decimal digits are accepted: after trimming, "12" passes, while "+12" or
            // "12, 12" is a malformed answer.
            auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (e != std::errc() || p != value.data() + value.size()) malformed_answer("Content-Length");
            answer.content_length = length;
        } else if (key == "transfer-encoding") {
            answer.chunked = lower(value).find("chunked") != std::string::npos;
        } else if (key == "connection") {
            std::string option = lower(value);
            // "close" is checked first; "keep-alive" clears it only for HTTP/1.0, so for HTTP/1.1
            // it changes nothing.
            if (option.find("close") != std::string::npos) answer.close = true;
            if (option.find("keep-alive") != std::string::npos && answer.http10) answer.close = false;
        }
        answer.headers.append(py::make_tuple(py::str(std::string(name)), py::bytes(std::string(value))
                                                                             .attr("decode")("latin-1")));
    }
    return answer;
}

// A transport error raised by the streams, as aiohttp's type: OSError becomes
// ClientOSError, an early end ServerDisconnectedError; anything else passes unchanged.
[[noreturn]] void rethrow_as_client_error(std::exception_ptr failure) {
    // LimitOverrunError means the head exceeded the stream limit kMaxHead. TimeoutError is an
    // OSError, so it is excluded explicitly and passes unchanged. A missing errno becomes 0 and a
    // missing strerror becomes the error's text.
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        py::object value = error.value();
        if (error.matches(asyncio().attr("IncompleteReadError"))) server_disconnected();
        if (error.matches(asyncio().attr("LimitOverrunError"))) malformed_answer("head too long");
        if (error.matches(aiohttp().attr("ClientError"))) throw;
        if (error.matches(PyExc_OSError) && !error.matches(PyExc_TimeoutError)) {
            py::object errno_value = value.attr("errno");
            py::object text = value.attr("strerror");
            if (errno_value.is_none()) errno_value = py::int_(0);
            if (text.is_none()) text = py::str(value);
            raise_instance(aiohttp().attr("ClientOSError")(errno_value, text));
        }
        throw;
    }
}

// A failure to connect as aiohttp raises it (ClientConnectorError, or its certificate and SSL
// kinds), with the key of the connection it describes; other errors pass unchanged.
[[noreturn]] void raise_connector_error(const DirectConnections& pool, py::error_already_set& error) {
    // The ConnectionKey gets every one of its fields as None, except host, port, is_ssl and ssl
    // (True for plain http). CertificateError is tested before SSLError because it is a kind of
    // SSLError.
    if (!error.matches(PyExc_OSError) || error.matches(PyExc_TimeoutError)) throw;
    py::object key_type = py::module_::import("aiohttp.client_reqrep").attr("ConnectionKey");
    py::dict fields;
    for (py::handle field : key_type.attr("_fields")) fields[field] = py::none();
    const bool https = !pool.ssl.is_none();
    fields["host"] = pool.host;
    fields["port"] = pool.port;
    fields["is_ssl"] = py::bool_(https);
    fields["ssl"] = https ? pool.ssl : py::object(py::bool_(true));
    py::object key = key_type(**fields);
    py::module_ ssl = py::module_::import("ssl");
    const char* kind = error.matches(ssl.attr("CertificateError")) ? "ClientConnectorCertificateError"
                       : error.matches(ssl.attr("SSLError"))       ? "ClientConnectorSSLError"
                                                                    : "ClientConnectorError";
    raise_instance(aiohttp().attr(kind)(key, error.value()));
}

// `reader.<method>(argument)`; when the connection ends first, what arrived until then and
// `ended` set (a refusal is shown as far as it came).
bridge::Task read_or_partial(py::object reader, const char* method, py::object argument, bool* ended) {
    // Both readuntil and readexactly raise IncompleteReadError on an early end; its `partial`
    // bytes become the result.
    py::object data;
    try {
        py::object reading = reader.attr(method)(argument);
        data = co_await std::move(reading);
    } catch (py::error_already_set& error) {
        if (!error.matches(asyncio().attr("IncompleteReadError"))) throw;
        data = error.value().attr("partial");
        *ended = true;
    }
    co_return data;
}

// The refused answer's body, at most limit + 1 bytes of it (decoded from chunks).
bridge::Task read_refusal_body(py::object reader, AnswerHead head, std::size_t limit) {
    // Reads at most limit + 1 bytes. Chunked: each size line is read, extensions after ';' are
    // dropped and the size is parsed as hex; a zero size, a bad size or an early end stops the
    // loop. For example, with limit 1000, received 900 and a 500-byte chunk, only 101 bytes are
    // read and the loop stops. Each complete chunk is followed by reading its CRLF. With
    // Content-Length, one exact read. Otherwise the body is read until EOF or the limit.
    py::list pieces;
    std::size_t received = 0;
    bool ended = false;
    const py::bytes line_end("\r\n");
    const py::int_ line_end_size(2);
    if (head.chunked) {
        while (received <= limit && !ended) {
            py::bytes size_line = co_await read_or_partial(reader, "readuntil", line_end, &ended);
            std::string_view text = size_line;
            text = text.substr(0, text.find_first_of(";\r"));
            std::size_t size = 0;
            auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
            if (ended || e != std::errc() || size == 0) break;
            const py::int_ wanted(std::min(size, limit + 1 - received));
            py::bytes data = co_await read_or_partial(reader, "readexactly", wanted, &ended);
            received += py::len(data);
            pieces.append(data);
            if (wanted.cast<std::size_t>() < size) break;
            co_await read_or_partial(reader, "readexactly", line_end_size, &ended);
        }
    } else if (head.content_length) {
        const py::int_ wanted(std::min(*head.content_length, limit + 1));
        py::bytes data = co_await read_or_partial(reader, "readexactly", wanted, &ended);
        pieces.append(data);
    } else {
        while (received <= limit) {
            py::object reading = reader.attr("read")(limit + 1 - received);
            py::bytes data = co_await std::move(reading);
            if (py::len(data) == 0) break;
            received += py::len(data);
            pieces.append(data);
        }
    }
    co_return py::bytes("").attr("join")(pieces);
}

// What print_refusal reads of an aiohttp response: status, headers, content, content_length.
py::object refusal_response(const AnswerHead& head, const py::bytes& body) {
    // The body is fed to a StreamReader that has already seen EOF, so a reader gets exactly these
    // bytes and then the end. Headers go into a case-insensitive multidict.
    py::object content = py::module_::import("asyncio").attr("StreamReader")();
    content.attr("feed_data")(body);
    content.attr("feed_eof")();
    py::object headers = py::module_::import("multidict").attr("CIMultiDictProxy")(
        py::module_::import("multidict").attr("CIMultiDict")(head.headers));
    py::object length = head.content_length ? py::object(py::int_(*head.content_length)) : py::object(py::none());
    return py::module_::import("types").attr("SimpleNamespace")(
        py::arg("status") = head.status, py::arg("headers") = headers, py::arg("content") = content,
        py::arg("content_length") = length);
}

// One request on one connection: (result, reusable).
bridge::Task exchange(DirectConnectionsPtr pool, py::object reader, py::object writer, py::object target,
                      py::bytes body, bool retry) {
    {
        std::string_view payload = body;
        // The request head; Host comes from the pool, and the target is the path and query.
        std::string request = "POST ";
        request += target.cast<std::string>();
        request += " HTTP/1.1\r\nHost: ";
        request += pool->host_header;
        request += "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: ";
        request += std::to_string(payload.size());
        request += "\r\n\r\n";
        if (payload.size() <= kMaxDrainedBody) {
            request += payload;
            writer.attr("write")(py::bytes(request));
        } else {
            writer.attr("write")(py::bytes(request));
            writer.attr("write")(body);
        }
    }
    // Drops this frame's reference to the body before waiting for the answer.
    body = py::bytes();
    py::object draining = writer.attr("drain")();
    co_await std::move(draining);

    // Reading the head is bounded by the stream limit given to open_connection; a longer head
    // raises LimitOverrunError.
    py::object reading_head = reader.attr("readuntil")(py::bytes("\r\n\r\n"));
    py::bytes head_bytes = co_await std::move(reading_head);
    AnswerHead head = parse_head(std::string_view(head_bytes));
    // A 1xx interim answer is skipped by reading the next head; each head is parsed the same way.
    while (head.status >= 100 && head.status < 200) {  // an interim answer: the real one follows
        py::object reading_next = reader.attr("readuntil")(py::bytes("\r\n\r\n"));
        head_bytes = co_await std::move(reading_next);
        head = parse_head(std::string_view(head_bytes));
    }

    // Result True. The connection is reusable only if the answer is not closing, not chunked and
    // framed by a Content-Length of at most kMaxDrainedBody. That body is read and discarded, so
    // the next request starts on a clean boundary; e.g. Content-Length 2 reads 2 bytes and returns
    // (True, True).
    if (head.status == 200) {
        // The body is not needed: read a small framed one to keep the connection, else close it.
        bool reusable = !head.close && !head.chunked && head.content_length &&
                        *head.content_length <= kMaxDrainedBody;
        if (reusable && *head.content_length > 0) {
            py::object reading = reader.attr("readexactly")(*head.content_length);
            co_await std::move(reading);
        }
        co_return py::make_tuple(true, reusable);
    }
    // The gateway body is left unread, so the connection is marked not reusable and post_on_pool
    // closes it.
    if (retry && is_gateway_status(head.status)) co_return py::make_tuple(py::int_(head.status), false);
    // Any other status: result False, after the body is read, the connection closed and the
    // refusal printed.
    py::bytes refused = co_await read_refusal_body(reader, head, kRefusalBodyLimit);
    writer.attr("close")();
    py::object response = refusal_response(head, refused);
    co_await print_refusal(std::move(response));
    co_return py::make_tuple(false, false);
}

// A connection from the pool (one the server has not closed), or a new one.
bridge::Task connection(DirectConnectionsPtr pool) {
    // Idle connections are taken most recent first; one the server ended or that is closing is
    // closed and skipped.
    while (!pool->idle.empty()) {
        auto [reader, writer] = std::move(pool->idle.back());
        pool->idle.pop_back();
        if (!truthy(reader.attr("at_eof")()) && !truthy(writer.attr("is_closing")()))
            co_return py::make_tuple(reader, writer);
        writer.attr("close")();
    }
    py::object opening = asyncio().attr("open_connection")(pool->host, pool->port, py::arg("ssl") = pool->ssl,
                                                            py::arg("limit") = kMaxHead);
    py::object streams;
    try {
        streams = co_await std::move(opening);
    } catch (py::error_already_set& error) {
        raise_connector_error(*pool, error);
    }
    co_return streams;
}

// The semaphore caps requests in flight at kMaxConnections, covering both connecting and the
// exchange. Every exception, cancellation included, is caught so the connection is closed and the
// slot released before it is rethrown in aiohttp's terms. The result is True, False or a gateway
// status code.
bridge::Task post_on_pool(DirectConnectionsPtr pool, py::object target, py::bytes body, bool retry) {
    py::object taking = pool->slots.attr("acquire")();
    co_await std::move(taking);
    std::exception_ptr failure;
    py::object result;
    py::object writer;
    try {
        py::object streams = co_await connection(pool);
        py::object reader = streams[py::int_(0)];
        writer = streams[py::int_(1)];
        py::object outcome = co_await exchange(pool, reader, writer, target, std::move(body), retry);
        result = outcome[py::int_(0)];
        if (truthy(outcome[py::int_(1)])) {
            // Returned to the pool; clearing `writer` keeps it from being closed below.
            pool->idle.emplace_back(reader, writer);
            writer = py::object();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A connection left in the middle of an exchange (an error, a cancellation) is not reused.
    if (writer) writer.attr("close")();
    pool->slots.attr("release")();
    if (failure) rethrow_as_client_error(failure);
    co_return result;
}

}  // namespace

// `slots` is the semaphore of kMaxConnections shared by every post on this pool.
DirectConnections::DirectConnections(py::object host, py::object port, py::object ssl, std::string host_header,
                                     py::object timeout)
    : host(std::move(host)),
      port(std::move(port)),
      ssl(std::move(ssl)),
      host_header(std::move(host_header)),
      timeout(std::move(timeout)),
      slots(py::module_::import("asyncio").attr("Semaphore")(kMaxConnections)) {}

// Null when this path cannot serve the URL: it does not parse, its scheme is neither http nor
// https, it lacks a host or port, or it carries a user or password.
std::shared_ptr<DirectConnections> DirectConnections::for_url(const py::object& url, py::object timeout) {
    py::object parsed;
    try {
        parsed = py::module_::import("yarl").attr("URL")(url);
    } catch (py::error_already_set&) {
        return nullptr;  // aiohttp gives its own error for it
    }
    py::object scheme = parsed.attr("scheme");
    const bool https = scheme.equal(py::str("https"));
    if (!(https || scheme.equal(py::str("http")))) return nullptr;
    py::object host = parsed.attr("raw_host");
    py::object port = parsed.attr("port");
    if (host.is_none() || py::len(host) == 0 || port.is_none() || !parsed.attr("user").is_none() ||
        !parsed.attr("password").is_none())
        return nullptr;
    std::string host_header = host.cast<std::string>();
    // An IPv6 literal is bracketed in Host: "::1" gives "[::1]".
    if (host_header.find(':') != std::string::npos) host_header = "[" + host_header + "]";
    py::object explicit_port = parsed.attr("explicit_port");
    if (!explicit_port.is_none() && explicit_port.cast<long>() != (https ? 443 : 80))
        host_header += ":" + py::str(explicit_port).cast<std::string>();
    // https: the system's trusted certificates and host name check, as aiohttp's default context has them.
    py::object ssl = https ? py::module_::import("ssl").attr("create_default_context")() : py::object(py::none());
    return std::make_shared<DirectConnections>(host, port, ssl, std::move(host_header), std::move(timeout));
}

py::object DirectConnections::target_of(const py::object& address) {
    std::string key = py::str(address).cast<std::string>();
    auto found = targets.find(key);
    if (found != targets.end()) return found->second;
    py::object target = py::module_::import("yarl").attr("URL")(address).attr("raw_path_qs");
    targets.emplace(std::move(key), target);
    return target;
}

// Closes only the pooled idle connections.
void DirectConnections::close() {
    for (auto& [reader, writer] : idle) writer.attr("close")();
    idle.clear();
}

// Without a timeout, the post runs directly. With one, asyncio.timeout bounds the whole post,
// including the wait for a slot. The cancellation it causes passes through post_on_pool unchanged,
// and the timeout context raises it as TimeoutError.
bridge::Task direct_post(DirectConnectionsPtr pool, py::object target, py::bytes body, bool retry) {
    if (pool->timeout.is_none()) {
        py::object result = co_await post_on_pool(pool, target, std::move(body), retry);
        co_return result;
    }
    py::object deadline = asyncio().attr("timeout")(pool->timeout);
    auto inside = [pool, target, body, retry](py::object) { return post_on_pool(pool, target, body, retry); };
    // The lambda holds its own reference to the body, so this frame's reference is dropped.
    body = py::bytes();
    py::object result = co_await bridge::async_with(std::move(deadline), inside);
    co_return result;
}

}  // namespace tarnel
