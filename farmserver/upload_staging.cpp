// Where an upload's files wait for their build, and which of a file's bytes have arrived.
#include "farmserver/upload_staging.hpp"

#include <algorithm>

#include "common/python_idioms.hpp"
#include "farmserver/refusals.hpp"
#include "farmserver/request_paths.hpp"

namespace tarnel {

namespace {

constexpr std::size_t kUploadIdLength = 32;

bool is_upload_id(const py::object& value) {
    if (!PyUnicode_Check(value.ptr()) || py::len(value) != kUploadIdLength) return false;
    if (!truthy(value.attr("isascii")())) return false;
    for (char c : value.cast<std::string>())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

py::object upload_id_of(const py::object& decrypted) {
    py::object upload_id = decrypted.attr("get")("upload_id");
    if (upload_id.is_none()) return upload_id;
    if (!is_upload_id(upload_id)) refuse_request("upload_id must be 32 lowercase hexadecimal digits");
    return upload_id;
}

py::object upload_base(const py::object& pack_name, const py::object& upload_id) {
    if (upload_id.is_none()) return pack_name;
    return py::module_::import("os").attr("path").attr("join")(kStagingDir, upload_id, pack_name);
}

void adopt_staged_upload(const py::object& staged, const py::object& upload_root, const py::object& build_dir) {
    auto os = py::module_::import("os");
    auto shutil = py::module_::import("shutil");
    if (truthy(os.attr("path").attr("lexists")(build_dir))) shutil.attr("rmtree")(build_dir);
    // One rename on one file system: the build directory never holds a mix of both.
    if (truthy(os.attr("path").attr("isdir")(staged))) os.attr("rename")(staged, build_dir);
    shutil.attr("rmtree")(upload_root, py::arg("ignore_errors") = true);
}

void require_pack_name(const py::object& pack_name) {
    require_plain_name(pack_name, "pack_name");
    if (truthy(pack_name.attr("startswith")(".")))
        refuse_request("pack_name must not start with '.'");
}

std::string ChunkCoverage::key_of(const py::object& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

void ChunkCoverage::record(const py::object& path, std::int64_t offset, std::int64_t length) {
    Ranges& ranges = files_[key_of(path)];
    if (length == 0) return;
    // Insert [offset, end) and merge it with every range it overlaps or touches.
    std::int64_t start = offset, end = offset + length;
    auto first = std::lower_bound(ranges.begin(), ranges.end(), start,
                                  [](const auto& range, std::int64_t value) { return range.second < value; });
    auto last = first;
    while (last != ranges.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    first = ranges.erase(first, last);
    ranges.insert(first, {start, end});
}

void ChunkCoverage::require_complete(const py::object& path) const {
    auto found = files_.find(key_of(path));
    if (found == files_.end())
        refuse_request("no chunk of this file was received by this server: send the file again");
    const Ranges& ranges = found->second;
    // Empty chunks alone make an empty file; anything else is one range from the first byte.
    if (!ranges.empty() && !(ranges.size() == 1 && ranges[0].first == 0))
        refuse_request("the chunks received do not cover the whole file: send the missing chunks, then merge");
}

void ChunkCoverage::forget(const py::object& path) { files_.erase(key_of(path)); }

}  // namespace tarnel
