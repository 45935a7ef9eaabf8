// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonText.h"

namespace pkv {

// The mirror list and the patch manifest arrive over the network and are read here, apart from any
// transfer, so that every shape a server could send is handled in one place.

// The longest mirror list or manifest body taken. Far above any real document (a manifest of tens of
// thousands of files with their patches stays below a few MiB), so only an endless body reaches it.
inline constexpr std::size_t kMaxPatchDocumentBytes = 64u << 20;

// A mirror list: a JSON array of base URLs. Throws json::JsonError for a body that is not JSON and
// ManifestError for another shape. `source` names the URL in the failure's text.
std::vector<std::string> readMirrorList(std::string_view body, const std::string& source);

// One manifest entry that belongs to a platform, with the four fields the file is made from.
struct ManifestEntry {
    std::string name;
    json::Json hash, dl, compHash, patches;
};

// Hands `take` each entry whose "only" array holds `platform`, in the manifest's order, each one
// checked just before it is handed over (so what `take` did for earlier entries stays when a later one
// fails). Entries of other platforms may lack every field but "only". Throws ManifestError for a
// manifest that is not an object, an entry that is not one or has no array "only", and an entry of
// this platform without one of its fields. The values' own forms are checked where they are used
// (ManagedFile).
void forEachManifestEntry(const json::Json& manifest, const std::string& platform,
                          const std::function<void(const ManifestEntry&)>& take);

// The same entries collected.
std::vector<ManifestEntry> manifestEntriesFor(const json::Json& manifest, const std::string& platform);

}  // namespace pkv
