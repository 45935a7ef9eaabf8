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

// The most mirrors a patcher uses, the first of its list. Each failing mirror costs its time-outs once per
// file that reaches it, and its answers are kept per file: an endless list would cost without end.
inline constexpr std::size_t kMaxMirrors = 100;

// A mirror list: a JSON array of base URLs. Throws json::JsonError for a body that is not JSON and
// ManifestError for another shape. `source` names the URL in the failure's text.
std::vector<std::string> readMirrorList(std::string_view body, const std::string& source);

}  // namespace pkv
