// SPDX-License-Identifier: Apache-2.0
#include "launcher/LauncherVersion.h"

#include <vector>

#include "errors/Error.h"
#include "launcher/Blanks.h"

namespace pkv {

using json::member;
namespace {

// Gives at least one part, even for an empty text; "1..2" gives "1", "" and "2". For the last part
// the length runs past the end, and substr cuts it there.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find(separator, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// A decimal whole number as text: optional blanks around, an optional sign, at least one digit.
// Gives the sign and the digits without leading zeros, so numbers of any length compare.
struct WholeNumber {
    bool negative = false;
    std::string digits;
};

std::optional<WholeNumber> readWholeNumber(const std::string& text) {
    std::string t = trimBlanks(text);
    WholeNumber n;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) n.negative = t[i++] == '-';
    // Nothing is left after the sign, or there was no text at all, as for the empty part in
    // "1..2".
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    }
    auto nonZero = t.find_first_not_of('0', i);
    // "007" becomes "7" and "000" becomes "0"; compareWhole relies on there being no leading
    // zeros.
    n.digits = nonZero == std::string::npos ? "0" : t.substr(nonZero);
    // Makes "-0" equal to "0".
    if (n.digits == "0") n.negative = false;
    return n;
}

int compareWhole(const WholeNumber& a, const WholeNumber& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    // Without leading zeros the longer number is the larger: "10" beats "9" by length, though it
    // sorts before it as text.
    int magnitude =
        a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1) : a.digits.compare(b.digits);
    magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
    // Among negative numbers the larger magnitude is the smaller value.
    return a.negative ? -magnitude : magnitude;
}

}  // namespace

bool versionCmp(const std::string& published, const std::string& own) {
    auto p = splitAt(published, '.');
    auto o = splitAt(own, '.');
    if (p.size() != o.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        auto a = readWholeNumber(p[i]);
        auto b = readWholeNumber(o[i]);
        // Parts are read as the loop reaches them, so "2.x" against "1.0" is settled by 2 > 1 and
        // the "x" is never looked at.
        if (!a || !b) throw Error("Version part is not a whole number: " + (a ? o[i] : p[i]));
        int c = compareWhole(*a, *b);
        // The first difference decides: 1.10.0 is newer than 1.9.5 because 10 > 9.
        if (c != 0) return c > 0;
    }
    return false;
}

std::optional<LauncherUpdate> readLauncherUpdate(const std::string& body, const std::string& own,
                                                 const std::string& defaultPage, const std::string& url) {
    json::Json document = json::parseJsonBytes(body);
    if (!document.is_array() || document.empty() || !document[0].is_object()) {
        throw Error("The launcher-version information is not an array of objects: " + url);
    }
    const json::Json& info = document[0];
    LauncherUpdate update;
    update.published = "0.0.0";
    if (const json::Json* v = member(info, "version")) {
        if (!v->is_string()) throw Error("The published launcher version is not text: " + url);
        update.published = v->get<std::string>();
    }
    // Returns before the other members are read, so malformed notes or a malformed page matter
    // only when an update is on offer.
    if (!versionCmp(update.published, own)) return std::nullopt;
    if (const json::Json* n = member(info, "rnotes"); n && !n->is_null()) {
        if (!n->is_string()) throw Error("The launcher's release notes are not text: " + url);
        update.notes = n->get<std::string>();
    }
    update.page = defaultPage;
    // Unlike "rnotes", a null here counts as present and is refused as not text.
    if (const json::Json* u = member(info, "update")) {
        if (!u->is_string()) throw Error("The launcher's download page is not text: " + url);
        update.page = u->get<std::string>();
    }
    return update;
}

}  // namespace pkv
