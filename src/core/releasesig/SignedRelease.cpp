// SPDX-License-Identifier: Apache-2.0
#include "releasesig/SignedRelease.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdio>

namespace pkv {
namespace {

// Reads, writes and checks the signed release document, and holds the hex, SHA-256 and UTC time
// conversions this needs. Reading splits the bytes into lines, takes each field from its fixed
// place and keeps the exact bytes before the signature line. Writing builds those same bytes under
// the same limits, signs them and appends the signature line. checkSignedRelease joins the parts:
// it reads the document, then tests signature, manifest digest, expiry and release number, and
// stops at the first that fails. Nothing is kept between calls.
constexpr std::size_t kSha256HexDigits = 64;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::int64_t kSecondsPerDay = 86400;

// Upper case is refused, so a digest has one spelling and two digests can be compared as plain
// strings.
bool isLowerHex(std::string_view text, std::size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that a byte of 0x80 or more does not become a negative index: 0xA7 gives digits
    // 10 and 7, written "a7".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Expects text that isLowerHex has passed, as other characters would give meaningless values. "a7"
// becomes 10 * 16 + 7 = 167.
std::string bytesOfHex(std::string_view hex) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    return out;
}

// A decimal number as the document writes one: digits only, no sign, no leading zero.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t most) {
    // Nineteen digits are enough for kMaxReleaseNumber and cannot overflow 64 unsigned bits. A
    // lone "0" passes here; the caller refuses it where it is out of range.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so "12a" is caught by comparing
    // where it ended.
    if (error != std::errc() || end != text.data() + text.size() || value > most) return std::nullopt;
    return value;
}

// The document's lines in order, each without its "\n". Throws for bytes that are not such lines.
std::vector<std::string_view> lines(std::string_view bytes) {
    if (bytes.size() > kMaxSignedReleaseBytes)
        throw SignedReleaseError("longer than " + std::to_string(kMaxSignedReleaseBytes) + " bytes");
    if (bytes.empty()) throw SignedReleaseError("empty");
    // A copy made as text (an FTP transfer, a checkout with CR LF line ends) changes every line end, and
    // the signature covers the bytes as they were signed: named as that, not as a wrong first line.
    if (bytes.find("\r\n") != std::string_view::npos)
        throw SignedReleaseError(
            "its lines end in CR LF (carriage return, line feed), as a copy made as text leaves "
            "them; a signed release document's lines end in a line feed alone: copy it as binary");
    // With this settled, every search in the loop below finds a line end, and nothing can follow
    // the last one unnoticed.
    if (bytes.back() != '\n') throw SignedReleaseError("the last line does not end with a line feed");
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // A view into the caller's bytes, not a copy. An empty line is kept as an empty view, so
        // it counts towards the number of lines.
        out.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The value of line `number` (from 1), which must be `name`, one space, and a value.
std::string_view field(const std::vector<std::string_view>& all, std::size_t number, std::string_view name) {
    std::string_view line = all[number - 1];
    const std::string where = "line " + std::to_string(number) + ": ";
    // The length is compared before the character after the name is read, as a line holding just
    // the name has none.
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ' ')
        throw SignedReleaseError(where + "\"" + std::string(name) + "\" expected");
    // May be empty, for a line such as "release ". The loop lets that through, and the parsers of
    // the four fields each refuse an empty value.
    std::string_view value = line.substr(name.size() + 1);
    for (unsigned char c : value) {
        // Unsigned, so bytes of 0x80 and above fail the upper limit too and only visible ASCII is
        // left.
        if (c < 0x21 || c > 0x7e) throw SignedReleaseError(where + "the value holds a space or a control character");
    }
    return value;
}

}  // namespace

SignedRelease readSignedRelease(std::string_view bytes) {
    std::vector<std::string_view> all = lines(bytes);
    // The header comes before the line count, so that a document of another version is reported as
    // that even if it has more or fewer lines.
    if (all[0] != kSignedReleaseHeader) {
        if (all[0].starts_with("pellwick-signed-release "))
            throw SignedReleaseError("line 1: another version of the format than the one this reader takes (1)");
        throw SignedReleaseError("line 1: not a signed release document");
    }
    // Must come before the field calls, which index the lines up to the fifth without a check of
    // their own.
    if (all.size() != 5)
        throw SignedReleaseError("has " + std::to_string(all.size()) + " lines, not 5 (header, release, expires, " +
                                 "manifest-sha256, signature)");
    SignedRelease doc;
    auto release = decimal(field(all, 2, "release"), kMaxReleaseNumber);
    if (!release || *release == 0)
        throw SignedReleaseError("line 2: the release number must be a whole number from 1 to " +
                                 std::to_string(kMaxReleaseNumber) + " without leading zeros");
    doc.release = *release;
    auto expires = parseUtcText(field(all, 3, "expires"));
    if (!expires) throw SignedReleaseError("line 3: the expiry must be a time such as 2025-09-01T10:15:00Z");
    doc.expires = *expires;
    std::string_view digest = field(all, 4, "manifest-sha256");
    if (!isLowerHex(digest, kSha256HexDigits))
        throw SignedReleaseError("line 4: the manifest's SHA-256 must be 64 lowercase hexadecimal digits");
    doc.manifestSha256 = std::string(digest);
    std::string_view signature = field(all, 5, "signature");
    if (!isLowerHex(signature, kSignatureBytes * 2))
        throw SignedReleaseError("line 5: the signature must be 128 lowercase hexadecimal digits");
    // Kept as raw bytes, the form ReleasePublicKey::verifies takes: 128 digits become 64 bytes.
    doc.signature = bytesOfHex(signature);
    // The lines are views into bytes, so the distance to the fifth is the length of the first four
    // with their line feeds. Taking the original bytes, and not rebuilding them from the fields,
    // gives the signature check exactly what was signed.
    doc.signedPart = std::string(bytes.substr(0, static_cast<std::size_t>(all[4].data() - bytes.data())));
    return doc;
}

// Applies the reader's limits, so that a publisher gets the error here and not a document that
// readSignedRelease would refuse.
std::string signedReleaseBody(std::uint64_t release, std::int64_t expires, const std::string& manifestSha256) {
    if (release == 0 || release > kMaxReleaseNumber)
        throw SignedReleaseError("the release number must be from 1 to " + std::to_string(kMaxReleaseNumber));
    if (!isLowerHex(manifestSha256, kSha256HexDigits))
        throw SignedReleaseError("the manifest's SHA-256 must be 64 lowercase hexadecimal digits");
    std::string when = utcText(expires);
    // Reading the text back applies the year limits: 253402300800 is written as
    // 10000-01-01T00:00:00Z, one character too long, and a time before 1970 is refused by its
    // year.
    if (!parseUtcText(when)) throw SignedReleaseError("the expiry must lie in the years 1970 to 9999");
    return std::string(kSignedReleaseHeader) + "\nrelease " + std::to_string(release) + "\nexpires " + when +
           "\nmanifest-sha256 " + manifestSha256 + "\n";
}

std::string ReleaseSigningKey::signRelease(std::uint64_t release, std::int64_t expires,
                                           const std::string& manifestSha256) const {
    std::string body = signedReleaseBody(release, expires, manifestSha256);
    // The signature covers the body with its last line feed, the same bytes the reader keeps as
    // signedPart.
    return body + "signature " + hexOf(sign(body)) + "\n";
}

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 failed");
    return hexOf(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::string utcText(std::int64_t seconds) {
    using namespace std::chrono;
    std::int64_t days = seconds / kSecondsPerDay, rest = seconds % kSecondsPerDay;
    // Division rounds towards zero, so a time before 1970 leaves a negative rest. For -1 the days
    // are 0 and the rest -1; the correction makes that day -1 and second 86399, which is
    // 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    year_month_day date{sys_days{std::chrono::days{days}}};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

std::optional<std::int64_t> parseUtcText(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, every digit where it belongs.
    static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kForm.size()) return std::nullopt;
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // In the pattern "d" stands for a digit and any other character for itself. The positions
        // are all checked before number() runs, so it can subtract '0' without a check.
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t digits) {
        int n = 0;
        for (std::size_t i = at; i < at + digits; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    using namespace std::chrono;
    year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                        day{static_cast<unsigned>(number(8, 2))}};
    const std::int64_t hours = number(11, 2), minutes = number(14, 2), secs = number(17, 2);
    // ok() refuses dates that do not exist, such as 2025-02-30. Hour 24 and a leap second written
    // as 60 are refused too.
    if (!date.ok() || date.year() < year{1970} || hours > 23 || minutes > 59 || secs > 59) return std::nullopt;
    // 1970-01-02T00:00:01Z is day 1, so 1 * 86400 + 1 = 86401.
    return static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * kSecondsPerDay + hours * 3600 +
           minutes * 60 + secs;
}

std::int64_t epochSeconds(std::chrono::system_clock::time_point moment) {
    // Rounds down on both sides of 1970: 10.9 seconds give 10, and half a second before the epoch
    // gives -1.
    return std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
}

const char* releaseCheckName(ReleaseCheck check) {
    switch (check) {
        case ReleaseCheck::Document: return "signed document";
        case ReleaseCheck::Signature: return "signature";
        case ReleaseCheck::ManifestDigest: return "manifest digest";
        case ReleaseCheck::Expiry: return "expiry";
        case ReleaseCheck::ReleaseNumber: return "release number";
    }
    // Reached only for a value that is none of the enumerators.
    return "release";
}

// The full sentence goes to the base class, while the check and the bare reason are kept apart so
// that a caller can act on them without parsing the text.
ReleaseRefusedError::ReleaseRefusedError(ReleaseCheck check, const std::string& reason)
    : Error(std::string("Release refused by the ") + releaseCheckName(check) + " check: " + reason),
      check_(check),
      reason_(reason) {}

AcceptedRelease checkSignedRelease(std::string_view document, std::string_view manifest,
                                   const std::vector<ReleasePublicKey>& keys, std::chrono::system_clock::time_point now,
                                   std::optional<std::uint64_t> highestAccepted) {
    AcceptedRelease accepted;
    try {
        accepted.document = readSignedRelease(document);
    } catch (const SignedReleaseError& e) {
        // A malformed document is turned into a refusal, so callers meet one error type for it and
        // for the later checks.
        throw ReleaseRefusedError(ReleaseCheck::Document, std::string("malformed: ") + e.what());
    }
    const SignedRelease& doc = accepted.document;
    // The number of keys serves as "none found", since valid indexes end one below it. The loop
    // stops at the first key that fits, and an empty list of keys is refused by the test after it.
    accepted.key = keys.size();
    for (std::size_t i = 0; i < keys.size() && accepted.key == keys.size(); ++i) {
        if (keys[i].verifies(doc.signedPart, doc.signature)) accepted.key = i;
    }
    if (accepted.key == keys.size())
        throw ReleaseRefusedError(ReleaseCheck::Signature,
                                  "the signature fits none of the " + std::to_string(keys.size()) + " release key(s)");
    // Hashed only once a key has vouched for the document, so the digest compared with is one the
    // publisher signed.
    std::string digest = sha256Hex(manifest);
    if (digest != doc.manifestSha256)
        throw ReleaseRefusedError(ReleaseCheck::ManifestDigest, "the manifest's SHA-256 is " + digest +
                                                                    ", the signed release names " + doc.manifestSha256);
    const std::int64_t at = epochSeconds(now);
    // The moment named is already too late: with an expiry of 10:15:00, a clock at 10:14:59.9
    // counts as 10:14:59 and passes, and 10:15:00 is refused.
    if (at >= doc.expires)
        throw ReleaseRefusedError(ReleaseCheck::Expiry, "release " + std::to_string(doc.release) + " expired at " +
                                                            utcText(doc.expires) + " (now " + utcText(at) + ")");
    // An equal number passes, so the same release can be checked again: with 42 accepted, 42 is
    // taken and 41 refused. Without a value the test is skipped. The newly accepted number is not
    // stored here; the caller finds it in the result.
    if (highestAccepted && doc.release < *highestAccepted)
        throw ReleaseRefusedError(ReleaseCheck::ReleaseNumber,
                                  "release " + std::to_string(doc.release) + " is older than release " +
                                      std::to_string(*highestAccepted) + ", which this installation has accepted");
    return accepted;
}

}  // namespace pkv
