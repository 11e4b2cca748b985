// Where an upload's files wait for their build, and which of a file's bytes have arrived.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace tarnel {

namespace py = pybind11;

// The directory below the work directory that holds the uploads of clients that send an
// "upload_id". A pack name never starts with a dot, so no upload without an id reaches it.
inline constexpr const char* kStagingDir = ".uploads";

// The validated "upload_id" of a decrypted payload (32 lowercase hexadecimal digits: a fresh
// random id per upload), or None when the payload has none. Anything else is refused (400).
py::object upload_id_of(const py::object& decrypted);

// The directory, relative to the work directory, that holds the files of `pack_name`: the pack
// name itself for payloads without an id (files of every such upload meet there), or
// .uploads/<upload_id>/<pack_name>, which only that upload's requests reach.
py::object upload_base(const py::object& pack_name, const py::object& upload_id);

// Makes the files staged for one upload (`staged`, below `upload_root`) the whole content of
// `build_dir`: whatever `build_dir` held is removed, the staged tree takes its place, and the
// upload's staging directory goes.
void adopt_staged_upload(const py::object& staged, const py::object& upload_root, const py::object& build_dir);

// Refuses (400) a pack name that is not one plain name, or one that starts with a dot.
void require_pack_name(const py::object& pack_name);

// The byte ranges received of each part file, so that a merge can refuse a file with holes:
// a part file written at scattered offsets is sparse, and once merged it would be copied by
// the build at its full apparent size. Shared by the handlers on the event loop's thread.
class ChunkCoverage {
public:
    // Notes that [offset, offset + length) of the part file `path` was written.
    void record(const py::object& path, std::int64_t offset, std::int64_t length);
    // Refuses (400) unless chunks of `path` were received and cover it from its first byte to
    // its last, without a hole.
    void require_complete(const py::object& path) const;
    // The part file `path` is gone (merged): its record with it.
    void forget(const py::object& path);

private:
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;  // sorted, disjoint, not touching
    static std::string key_of(const py::object& path);

    std::map<std::string, Ranges> files_;
};

}  // namespace tarnel
