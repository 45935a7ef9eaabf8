// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonText.h"

namespace pkv {

// The patch manifest: a JSON object from each file's name to its entry. The launcher reads it here and
// pellwick-publish writes it here, so its keys and layout are known in one place.
namespace manifest_keys {
inline constexpr const char* kOnly = "only";
inline constexpr const char* kHash = "hash";
inline constexpr const char* kDl = "dl";
inline constexpr const char* kCompHash = "compHash";
inline constexpr const char* kPatches = "patches";
// A patch record, the value under an older version's digest in "patches".
inline constexpr const char* kFilename = "filename";
inline constexpr const char* kPatchHash = "patchHash";
inline constexpr const char* kCompPatchHash = "compPatchHash";
// Byte counts that pellwick-publish adds and launchers without them never read: the file's own size
// and its download's, a patch's size decompressed and as served. With them a launcher asks no mirror
// for a size, and knows when a mirror's answer runs past what it should be.
inline constexpr const char* kSize = "size";
inline constexpr const char* kCompSize = "compSize";
inline constexpr const char* kPatchSize = "patchSize";
inline constexpr const char* kCompPatchSize = "compPatchSize";
}  // namespace manifest_keys

// No game file, download or patch is larger (1 TiB): a size beyond it, from the manifest or from a
// mirror, is no size but a fault, and a sum of such sizes cannot overflow.
inline constexpr std::int64_t kLargestFileBytes = std::int64_t{1} << 40;

// One manifest entry that belongs to a platform, with the four fields the file is made from, as the
// manifest gives them: their forms are checked when the file needs them, so a wrong one fails that
// file's update, not the patcher's construction. `size` and `compSize` are null when absent.
struct ManifestEntry {
    std::string name;
    json::Json hash, dl, compHash, patches;
    json::Json size, compSize;
};

// Hands `take` each entry whose "only" array holds `platform`, in the manifest's order, each one
// checked just before it is handed over (so what `take` did for earlier entries stays when a later one
// fails). Entries of other platforms may lack every field but "only". Throws ManifestError for a
// manifest that is not an object, an entry that is not one or has no array "only", and an entry of
// this platform without one of its fields.
void forEachManifestEntry(const json::Json& manifest, const std::string& platform,
                          const std::function<void(const ManifestEntry&)>& take);

// The same entries collected.
std::vector<ManifestEntry> manifestEntriesFor(const json::Json& manifest, const std::string& platform);

// An entry's "hash" or "compHash": a text, or no value for null. Another form leaves no value and, when
// `fault` holds none yet, the fault's text, which the file raises once it is updated.
std::optional<std::string> manifestText(const json::Json& value, const char* key, const std::string& fileName,
                                        std::optional<std::string>& fault);

// An entry's "size" or "compSize": a whole number of bytes up to kLargestFileBytes, or no value when
// absent (null). Another form leaves no value and, when `fault` holds none yet, the fault's text.
std::optional<std::int64_t> manifestSize(const json::Json& value, const char* key, const std::string& fileName,
                                         std::optional<std::string>& fault);

// An entry's download name: "dl", or the file's own name when it is null. Throws ManifestError for
// another form.
std::string manifestDownloadName(const json::Json& dl, const std::string& fileName);

// An entry's "patches", from older versions' digests to patch records. Throws ManifestError when it is
// not an object.
const json::Json& patchTable(const json::Json& patches, const std::string& fileName);

// A patch record's fields that patching uses.
struct PatchRecord {
    std::string filename;
    std::string patchHash;
    std::optional<std::int64_t> patchSize, compPatchSize;
};

// Reads a chosen patch record. A record without one of its three fields throws Error ("Patch
// descriptor is not fully qualified; it has missing parameters"), one of another form ManifestError
// (the sizes may be absent).
PatchRecord readPatchRecord(const json::Json& record, const std::string& fileName);

// What pellwick-publish lists for one file, and what readPublishedManifest reads of one.
struct PublishedPatch {
    std::string oldHash;  // the digest of the older version it applies to
    std::string filename, patchHash, compPatchHash;
    std::optional<std::uint64_t> patchSize, compPatchSize;  // written when known
    // Read: why a launcher choosing this record fails (a field missing or of another form).
    std::optional<std::string> fault = std::nullopt;
};
struct PublishedFile {
    std::string name;
    std::vector<std::string> platforms;
    std::string hash, dl, compHash;
    std::vector<PublishedPatch> patches;
    std::optional<std::uint64_t> size, compSize;  // written when known
    // Read: why a launcher of its platforms fails this file's update (a field of another form), in the
    // launcher's words. What could be read is there all the same.
    std::optional<std::string> fault = std::nullopt;
};

// The manifest's text for `files`, in their order: one-space indentation, a final line feed.
std::string manifestText(const std::vector<PublishedFile>& files);

// Every entry of a manifest, whatever its platforms, in the manifest's order, as the tools read a
// release (pellwick-publish, its --check and --prune, the sandbox): the bytes are read as the launcher
// reads them (json::parseJsonBytes: UTF-16 too), and what fails every launcher's construction throws as
// it does there (forEachManifestEntry's ManifestError, json::JsonError). An entry for no platform
// there is, is left out. A "dl" of null reads as the file's own name.
std::vector<PublishedFile> readPublishedManifest(std::string_view bytes);

// The platforms a launcher runs on, as the manifest's "only" names them.
extern const std::vector<std::string> kManifestPlatforms;

}  // namespace pkv
