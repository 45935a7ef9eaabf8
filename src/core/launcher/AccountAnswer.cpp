// SPDX-License-Identifier: Apache-2.0
#include "launcher/AccountAnswer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "errors/Error.h"
#include "launcher/Blanks.h"

namespace pkv {

using json::member;
namespace {

constexpr std::int64_t kDefaultQueueWaitSeconds = 5;

}  // namespace

AccountAnswer readAccountAnswer(const http::PostResult& answer, const std::string& host) {
    // The status is judged before the body, so a 503 whose body timed out is still ServiceDown and
    // does not throw.
    if (!answer.statusLineValid || answer.status == 503) return {AccountAnswer::Kind::ServiceDown, answer.status, {}};
    if (answer.status != 200) return {AccountAnswer::Kind::ErrorStatus, answer.status, {}};
    // A time-out is a transport failure wherever it happens; a body the peer broke off is an unreadable body.
    if (answer.bodyTimedOut) {
        throw TransportError("Account service answer timed out: " + answer.bodyError.value_or(""), host);
    }
    if (answer.bodyError) return {AccountAnswer::Kind::Unreadable, answer.status, {}};
    try {
        return {AccountAnswer::Kind::Parsed, answer.status, json::parseJsonBytes(answer.body)};
    } catch (const json::JsonError&) {
        return {AccountAnswer::Kind::Unreadable, answer.status, {}};
    }
}

std::string answerText(const json::Json& answer, const char* key, const std::string& fallback) {
    const json::Json* value = member(answer, key);
    if (!value) return fallback;
    // A member that is present but null also ends here, since the fallback stands in for an absent
    // one only.
    if (!value->is_string()) throw Error(std::string("The account service's \"") + key + "\" is not text");
    return value->get<std::string>();
}

std::string shownAnswerText(const json::Json& answer, const char* key, const std::string& fallback) {
    const json::Json* value = member(answer, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

std::optional<std::string> answerToken(const json::Json& answer, const char* key) {
    const json::Json* value = member(answer, key);
    if (!value || value->is_null()) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    // The number 42 becomes the text "42".
    return value->dump();
}

std::int64_t queueWait(const json::Json& answer) {
    const json::Json* eta = member(answer, "eta");
    if (!eta) return kDefaultQueueWaitSeconds;
    // The parser stores whole numbers without a minus sign as unsigned. One above the signed
    // 64-bit maximum falls through to the throw at the end.
    if (eta->is_number_unsigned()) {
        auto v = eta->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(v);
        }
    } else if (eta->is_number_integer()) {
        return eta->get<std::int64_t>();
    } else if (eta->is_number_float()) {
        // 2.9 becomes 2 and -2.9 becomes -2.
        double v = std::trunc(eta->get<double>());
        // The bound lies just under 2^63 (about 9.22e18), which keeps the cast defined; a NaN
        // fails the comparison too.
        if (std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
    } else if (eta->is_string()) {
        std::string t = trimBlanks(eta->get<std::string>());
        // std::from_chars accepts a minus sign but no plus sign.
        if (!t.empty() && t[0] == '+') t.erase(0, 1);
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // The number must use up the whole text: "12" is accepted, "12s" is not.
        if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return v;
    }
    throw Error("The login queue's \"eta\" is not a whole number: " + eta->dump());
}

}  // namespace pkv
