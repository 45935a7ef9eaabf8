// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "json/JsonText.h"
#include "savedlogins/LoginStore.h"

namespace pkv {

// The published ROT13: ASCII letters move 13 places on in their alphabet, everything else stays.
std::string rot13(std::string_view text);

// Builds a record from the stored (version, selected, entries). A version below STRUCT_VERSION keeps
// only the names, each without a cookie, and prints the upgrade line on `out`. `entries` are the
// record's values as they stand (no rot13 here).
SavedLogins buildSavedLogins(long long version, int selected, const json::Json& entries, std::ostream& out);

// Reads the unpacked store text into a record. Every shape of every store version is taken; a text
// that is not JSON, or of a shape no store ever wrote, reads as an empty record.
class SavedLoginsDecoder {
public:
    explicit SavedLoginsDecoder(std::ostream& out) : out_(out) {}
    SavedLogins decode(std::string_view bytes) const;

private:
    std::ostream& out_;
};

// The store's JSON text: [version, selected, {name: rot13(cookie) or null, ...}] with ", " and ": "
// between items, in plain ASCII (everything outside space to tilde escaped, lowercase \u hex,
// surrogate pairs beyond U+FFFF).
std::string encodeSavedLogins(const SavedLogins& logins);

}  // namespace pkv
