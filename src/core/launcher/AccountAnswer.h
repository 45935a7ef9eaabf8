// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/Http.h"
#include "json/JsonText.h"

namespace pkv {

// The account service's answer as the login states read it, apart from the states, so that every
// answer a server could give is read in one place.
struct AccountAnswer {
    enum class Kind {
        ServiceDown,  // no valid status line, or status 503
        ErrorStatus,  // any other status but 200 (`status`)
        Unreadable,   // a body that broke off or is not JSON
        Parsed,       // `value` holds the parsed body (not necessarily an object)
    };
    Kind kind = Kind::Unreadable;
    long status = 0;
    json::Json value;
};

// Reads one exchange's result. A body that timed out is a transport failure wherever it happens:
// throws TransportError naming `host`.
AccountAnswer readAccountAnswer(const http::PostResult& answer, const std::string& host);

// The members of an answer object (all optional):
// a text member: `fallback` when absent; an Error when present but not text.
std::string answerText(const json::Json& answer, const char* key, const std::string& fallback);
// a text shown to the player: `fallback` when absent or not text.
std::string shownAnswerText(const json::Json& answer, const char* key, const std::string& fallback);
// a token sent back to the service: no value when absent or null; other values in their JSON text
// form, so a number goes back in decimal.
std::optional<std::string> answerToken(const json::Json& answer, const char* key);
// "eta": a JSON number (cut toward zero) or a text holding a whole number; 5 when absent. Throws
// Error for any other value.
std::int64_t queueWait(const json::Json& answer);

}  // namespace pkv
