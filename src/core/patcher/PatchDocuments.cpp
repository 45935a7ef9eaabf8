// SPDX-License-Identifier: Apache-2.0
#include "patcher/PatchDocuments.h"

#include "patcher/PatcherErrors.h"

namespace pkv {

// Turns a downloaded body into the mirrors' base URLs, kept in the order of the list. A single
// element that is not a string rejects the whole list, while an empty array gives an empty result.
std::vector<std::string> readMirrorList(std::string_view body, const std::string& source) {
    json::Json list = json::parseJsonBytes(body);
    if (!list.is_array()) throw ManifestError("The mirror list from " + source + " is not an array");
    std::vector<std::string> mirrors;
    for (const auto& m : list) {
        if (!m.is_string()) throw ManifestError("The mirror list from " + source + " holds a value that is not a text");
        mirrors.push_back(m.get<std::string>());
    }
    return mirrors;
}

}  // namespace pkv
