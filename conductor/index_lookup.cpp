// Asks the package index whether it already serves a wheel's file name, and under which sha256.
//
// Indexes refuse a file name they already hold, so a repeated publish (after a network error,
// a partial release, a rebuild of a published version) would fail forever. Knowing what the
// index serves turns "the very same wheel is there" into success and "another wheel holds
// that name" into a failure that says why. The question goes to the index's simple API
// (PEP 503 pages with #sha256= fragments, or PEP 691 JSON); when it cannot be answered the
// upload runs as it always did.
#include "conductor/index_lookup.hpp"

#include "common/environment.hpp"
#include "common/python_idioms.hpp"

namespace tarnel::conductor {

namespace {

constexpr double kQueryTimeout = 10.0;  // seconds per request to the index
constexpr const char* kAccept =
    "application/vnd.pypi.simple.v1+json, application/vnd.pypi.simple.v1+html;q=0.2, text/html;q=0.1";
constexpr const char* kJsonType = "application/vnd.pypi.simple.v1+json";

py::object environ_value(const char* name) {
    py::object value = environment_value(name);
    if (value.is_none() || !truthy(value)) return py::none();
    return value;
}

py::str with_slash(const py::object& url) {
    py::str text(url);
    if (truthy(text.attr("endswith")("/"))) return text;
    return py::str(text + py::str("/"));
}

// The address twine uploads to: TWINE_REPOSITORY_URL, else the repository of ~/.pypirc that
// TWINE_REPOSITORY (default "pypi") names, as twine itself picks it.
py::object upload_address() {
    py::object url = environ_value("TWINE_REPOSITORY_URL");
    if (!url.is_none()) return url;
    py::object os_path = py::module_::import("os").attr("path");
    py::object pypirc = os_path.attr("expanduser")("~/.pypirc");
    if (!truthy(os_path.attr("isfile")(pypirc))) return py::none();
    py::object repository = environ_value("TWINE_REPOSITORY");
    if (repository.is_none()) repository = py::str("pypi");
    py::object parser = py::module_::import("configparser").attr("RawConfigParser")();
    try {
        parser.attr("read")(pypirc);
        return parser.attr("get")(repository, "repository", py::arg("fallback") = py::none());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Where the simple pages may be: TARNEL_BUILD_INDEX_URL when set; otherwise beside the upload
// address, for indexes that serve both at one root (pypiserver: <root>/simple/, devpi:
// <root>/+simple/), and PyPI's own pair.
py::list simple_roots(const py::object& upload_url) {
    py::list roots;
    py::object explicit_root = environ_value("TARNEL_BUILD_INDEX_URL");
    if (!explicit_root.is_none()) {
        roots.append(with_slash(explicit_root));
        return roots;
    }
    if (upload_url.is_none()) return roots;
    py::str root = with_slash(upload_url);
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(root);
    py::object host = parts.attr("hostname");
    if (host.equal(py::str("upload.pypi.org"))) {
        roots.append("https://pypi.org/simple/");
    } else if (host.equal(py::str("test.pypi.org"))) {
        roots.append("https://test.pypi.org/simple/");
    } else {
        roots.append(root + py::str("simple/"));
        roots.append(root + py::str("+simple/"));
    }
    return roots;
}

// A GET to the index, with twine's login when it goes to the host that uploads go to (a
// private index may want it for reading too; another host never sees it).
py::object open_url(const py::object& url, const py::object& upload_url, const char* accept) {
    py::object urllib_request = py::module_::import("urllib.request");
    py::dict headers;
    headers["Accept"] = accept;
    py::object request = urllib_request.attr("Request")(url, py::arg("headers") = headers);
    py::object user = environ_value("TWINE_USERNAME");
    py::object password = environ_value("TWINE_PASSWORD");
    if (!upload_url.is_none() && !user.is_none() && !password.is_none()) {
        py::object urlsplit = py::module_::import("urllib.parse").attr("urlsplit");
        if (urlsplit(url).attr("netloc").equal(urlsplit(upload_url).attr("netloc"))) {
            py::object login = py::str("{}:{}").format(user, password).attr("encode")("utf-8");
            py::object encoded = py::module_::import("base64").attr("b64encode")(login).attr("decode")("ascii");
            // Unredirected: a redirect to elsewhere does not carry the login along.
            request.attr("add_unredirected_header")("Authorization", py::str("Basic ") + py::str(encoded));
        }
    }
    return urllib_request.attr("urlopen")(request, py::arg("timeout") = kQueryTimeout);
}

// PEP 503's normalised project name, from the distribution part of a wheel's file name.
py::str project_of(const py::str& file_name) {
    py::object distribution = file_name.attr("split")("-")[py::int_(0)];
    return py::module_::import("packaging.utils").attr("canonicalize_name")(distribution);
}

struct Listed {
    py::object url;     // absolute address of the file
    py::object sha256;  // as the page gives it, or None
};

// The page's entry for `file_name`: from PEP 691 JSON or from the anchors of a PEP 503 page.
std::optional<Listed> find_on_page(const py::str& page, const py::object& content_type,
                                   const py::object& page_url, const py::str& file_name) {
    py::object parse = py::module_::import("urllib.parse");
    if (truthy(py::str(content_type).attr("startswith")(kJsonType))) {
        py::object document = py::module_::import("json").attr("loads")(page);
        for (py::handle file : document.attr("get")("files", py::list())) {
            if (!py::isinstance<py::dict>(file) || !file.attr("get")("filename").equal(file_name)) continue;
            py::object hashes = file.attr("get")("hashes", py::dict());
            py::object sha256 = py::isinstance<py::dict>(hashes) ? hashes.attr("get")("sha256") : py::none();
            return Listed{parse.attr("urljoin")(page_url, file.attr("get")("url", "")), sha256};
        }
        return std::nullopt;
    }
    py::object re = py::module_::import("re");
    py::object unescape = py::module_::import("html").attr("unescape");
    py::object anchors = re.attr("finditer")(R"(<a\s[^>]*?href\s*=\s*(["'])(.*?)\1[^>]*>(.*?)</a>)", page,
                                             re.attr("IGNORECASE") | re.attr("DOTALL"));
    for (py::handle anchor : anchors) {
        py::object href = unescape(anchor.attr("group")(2));
        py::object text = unescape(anchor.attr("group")(3)).attr("strip")();
        py::object parts = parse.attr("urlsplit")(href);
        py::object path_name = parse.attr("unquote")(py::str(parts.attr("path")).attr("rsplit")("/", 1)[py::int_(-1)]);
        if (!text.equal(file_name) && !path_name.equal(file_name)) continue;
        py::object sha256 = py::none();
        py::object fragment = parts.attr("fragment");
        if (truthy(py::str(fragment).attr("startswith")("sha256=")))
            sha256 = py::str(fragment)[py::slice(7, static_cast<Py_ssize_t>(py::len(fragment)), 1)];
        py::object without_fragment = parse.attr("urldefrag")(href)[py::int_(0)];
        return Listed{parse.attr("urljoin")(page_url, without_fragment), sha256};
    }
    return std::nullopt;
}

py::str sha256_of_stream(const py::object& stream) {
    py::object digest = py::module_::import("hashlib").attr("sha256")();
    while (true) {
        py::bytes block = stream.attr("read")(1 << 20);
        if (py::len(block) == 0) break;
        digest.attr("update")(block);
    }
    return digest.attr("hexdigest")();
}

template <class Body>
auto closing(const py::object& resource, Body&& body) {
    try {
        auto result = body(resource);
        resource.attr("close")();
        return result;
    } catch (...) {
        resource.attr("close")();
        throw;
    }
}

}  // namespace

py::str file_sha256(const py::object& path) {
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    return closing(file, [](const py::object& opened) { return sha256_of_stream(opened); });
}

IndexLookup look_up_on_index(const py::object& wheel_path) {
    py::str file_name = py::module_::import("os").attr("path").attr("basename")(wheel_path);
    py::object upload_url = upload_address();
    py::str project = project_of(file_name);
    for (py::handle root : simple_roots(upload_url)) {
        py::object page_url = py::str(root) + project + py::str("/");
        std::optional<Listed> listed;
        try {
            py::object response = open_url(page_url, upload_url, kAccept);
            std::tuple<py::str, py::object, py::object> page = closing(response, [](const py::object& opened) {
                py::str text = opened.attr("read")().attr("decode")("utf-8", "replace");
                py::object type = opened.attr("headers").attr("get")("Content-Type", "");
                return std::make_tuple(text, type, opened.attr("geturl")());
            });
            listed = find_on_page(std::get<0>(page), std::get<1>(page), std::get<2>(page), file_name);
        } catch (py::error_already_set& error) {
            // No page here (404, another kind of server, the index down): the next root, or the
            // upload as without this check.
            if (!error.matches(PyExc_Exception)) throw;
            continue;
        }
        // A page that answered decides: the index has no file of that name.
        if (!listed) return {IndexLookup::State::Absent, py::none()};
        if (!listed->sha256.is_none()) return {IndexLookup::State::Present, py::str(listed->sha256).attr("lower")()};
        // A page without sha256 fragments: the file itself tells.
        try {
            py::object response = open_url(listed->url, upload_url, "*/*");
            py::str digest = closing(response, [](const py::object& opened) { return sha256_of_stream(opened); });
            return {IndexLookup::State::Present, digest};
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            return {IndexLookup::State::Unknown, py::none()};
        }
    }
    return {IndexLookup::State::Unknown, py::none()};
}

}  // namespace tarnel::conductor
