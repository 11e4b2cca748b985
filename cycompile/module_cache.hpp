// The module cache: compiled modules kept under a key of everything that decides their bytes.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "common/module_globals.hpp"

namespace tarnel {

namespace py = pybind11;

// One tree build's view of the cache. Entries are files <dir>/modules/<kk>/<key>: a JSON
// header line (module file name, size, SHA-256) and the module's bytes. They are written to a
// temporary file and renamed into place, so readers in other processes see a whole entry or
// none; a damaged one fails its size or hash check and is built again.
class ModuleCache {
public:
    // Asks `python` once for its configuration and for its Cython and setuptools versions.
    // An interpreter that cannot be asked leaves the cache off for this build, which then
    // reports the interpreter's fault where it starts the first child.
    ModuleCache(py::object cache_dir, std::int64_t limit, const ModuleGlobals& globals,
                const py::object& template_name, const py::object& python);

    bool enabled() const { return !interpreter_digest_.is_none(); }

    // The key of one module, or None when the cache is off.
    py::object key_for(const py::object& source, const py::str& module_name) const;

    // Writes the module of a verified entry into `directory`; returns its file name, or None
    // when there is no usable entry.
    py::object restore(const py::object& key, const py::str& module_stem,
                       const py::object& directory) const;

    // Keeps the built module `path` under `key`, when its name ends in the interpreter's exact
    // extension suffix. The cache only ever saves time: a cache that cannot be written leaves
    // the build as it is.
    void store(const py::object& key, const py::object& path) const;

    // Removes the least recently used entries until the cache fits its limit.
    void trim() const;

private:
    py::object entry_path(const py::object& key) const;

    py::object cache_dir_;
    std::int64_t limit_;
    py::object interpreter_digest_;  // None when the cache is off
    py::object ext_suffix_;          // the interpreter's EXT_SUFFIX: the only module files kept
    py::object fixed_parts_;         // a list of what every key of this build shares
};

}  // namespace tarnel
