// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/JsonText.h"

namespace pkv {

// The mirror list arrives over the network and is read here, apart from any transfer, so that every
// shape a server could send is handled in one place (the manifest's reader is Manifest.h).

// The longest mirror list or manifest body taken. Far above any real document (a manifest of tens of
// thousands of files with their patches stays below a few MiB), so only an endless body reaches it.
inline constexpr std::size_t kMaxPatchDocumentBytes = 64u << 20;

// A mirror list: a JSON array of base URLs. Throws json::JsonError for a body that is not JSON and
// ManifestError for another shape. `source` names the URL in the failure's text.
std::vector<std::string> readMirrorList(std::string_view body, const std::string& source);

}  // namespace pkv
