// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

#include "json/JsonText.h"

namespace pkv {

// Whether the published version P is newer than our own O: both are split at "."; different part
// counts are never newer; otherwise the parts compare as decimal whole numbers from the first.
// Throws Error when a part that has to be compared is not a whole number.
bool versionCmp(const std::string& published, const std::string& own);

// A newer launcher than ours, as the launcher-version information describes it.
struct LauncherUpdate {
    std::string published;
    std::optional<std::string> notes;  // "rnotes"; none when absent or null
    std::string page;                  // "update", or the default download page
};

// Reads the launcher-version information fetched from `url`: a JSON array whose first object holds
// "version" (0.0.0 when absent), and, read only when that version is newer than `own`, "rnotes" and
// "update". Gives the update on offer, or nothing when ours is as new. Throws json::JsonError for a
// body that is not JSON, and Error naming `url` for a document of another form or a member that is
// not text.
std::optional<LauncherUpdate> readLauncherUpdate(const std::string& body, const std::string& own,
                                                 const std::string& defaultPage, const std::string& url);

}  // namespace pkv
