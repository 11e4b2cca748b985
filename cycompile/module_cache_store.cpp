// Module cache entries: verified reads into a build's directory and atomic writes.
#include "cycompile/module_cache.hpp"

#include "common/python_idioms.hpp"
#include "common/text_files.hpp"
#include "cycompile/module_cache_io.hpp"

namespace tarnel {

using module_cache_io::is_os_error;
using module_cache_io::read_bytes;
using module_cache_io::sha256_hex;

// Entries are bucketed by the key's first two characters: a key "3fa9…" from key_for lives at
// <cache_dir>/modules/3f/3fa9…, the one path both store and restore use.
py::object ModuleCache::entry_path(const py::object& key) const {
    auto os_path = py::module_::import("os").attr("path");
    py::str key_text = key;
    return os_path.attr("join")(cache_dir_, "modules", key_text[py::slice(0, 2, 1)], key_text);
}

// Reads the whole entry, splits it at its first newline into a JSON header and the module bytes,
// and writes the bytes out only when every header check passes; any failed check returns None as a
// miss.
py::object ModuleCache::restore(const py::object& key, const py::str& module_stem,
                                const py::object& directory) const {
    if (key.is_none()) return py::none();
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    py::object path = entry_path(key);
    py::bytes data;
    try {
        data = read_bytes(path);
    } catch (py::error_already_set& error) {
        // A missing or unreadable entry is a plain miss.
        if (is_os_error(error)) return py::none();
        throw;
    }
    py::object newline = data.attr("find")(py::bytes("\n"));
    const long header_end = newline.cast<long>();
    // bytes.find gives -1 when there is no newline, so an entry cut off inside its header is a
    // miss.
    if (header_end < 0) return py::none();
    py::object header;
    try {
        header = py::module_::import("json").attr("loads")(data[py::slice(0, header_end, 1)]);
    } catch (py::error_already_set& error) {
        // json.loads raises a ValueError subclass for bytes that are not valid JSON, so a garbled
        // header is a miss.
        if (error.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    // The body starts just past the newline: for data b'{}\nAB', header_end is 2 and the body is
    // b'AB'.
    py::bytes body = data[py::slice(header_end + 1, py::len(data), 1)];
    if (!py::isinstance<py::dict>(header)) return py::none();
    py::dict fields = header;
    py::object file = fields.attr("get")("file");
    // A damaged or foreign header must not name a file outside `directory` or another module.
    if (!py::isinstance<py::str>(file) || !file.equal(py::str(module_stem + py::str(ext_suffix_))))
        return py::none();
    // The size test catches a cut-off body; the hash catches damage that kept the length.
    if (!fields.attr("get")("size").equal(py::int_(py::len(body))) ||
        !fields.attr("get")("sha256").equal(sha256_hex(body)))
        return py::none();

    auto builtins = py::module_::import("builtins");
    with_open_file(builtins.attr("open")(os_path.attr("join")(directory, file), "wb"),
                   [&](const py::object& f) { f.attr("write")(body); });
    // utime with no times sets the modification time to now, and trim sorts entries by that time.
    try {
        // Used now: the last to be evicted.
        os.attr("utime")(path);
    } catch (py::error_already_set& error) {
        if (!is_os_error(error)) throw;
    }
    return file;
}

void ModuleCache::store(const py::object& key, const py::object& path) const {
    if (key.is_none()) return;
    auto os = py::module_::import("os");
    auto os_path = os.attr("path");
    // Only names with the exact suffix are kept, matching the name restore insists on, so every
    // stored entry can be restored.
    if (!truthy(os_path.attr("basename")(path).attr("endswith")(ext_suffix_))) return;
    py::object temporary = py::none();
    try {
        py::bytes body = read_bytes(path);
        py::dict fields;
        fields["file"] = os_path.attr("basename")(path);
        fields["size"] = py::len(body);
        fields["sha256"] = sha256_hex(body);
        py::object header = py::module_::import("json").attr("dumps")(fields).attr("encode")("utf-8");
        py::object entry = entry_path(key);
        py::object entry_dir = os_path.attr("dirname")(entry);
        os.attr("makedirs")(entry_dir, py::arg("exist_ok") = true);
        // Beside the entry, so the rename stays on one file system and is atomic.
        py::tuple made = py::module_::import("tempfile")
                             .attr("mkstemp")(py::arg("dir") = entry_dir, py::arg("prefix") = module_cache_io::kTemporaryPrefix);
        // Recorded before any write so the handler below can remove a half-written file.
        temporary = made[1];
        with_open_file(os.attr("fdopen")(made[0], "wb"), [&](const py::object& f) {
            f.attr("write")(header);
            f.attr("write")(py::bytes("\n"));
            f.attr("write")(body);
        });
        // The replace overwrites any entry already under this key, so concurrent stores of one key
        // leave one whole entry.
        os.attr("replace")(temporary, entry);
    } catch (py::error_already_set& error) {
        // An error other than OSError goes on, leaving the temporary file for trim to remove once
        // it is stale.
        if (!is_os_error(error)) throw;
        if (!temporary.is_none()) {
            try {
                os.attr("remove")(temporary);
            } catch (py::error_already_set& removal) {
                if (!is_os_error(removal)) throw;
            }
        }
    }
}

}  // namespace tarnel
