// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Error.h"

struct evp_pkey_st;

// The signed release document: what the publisher's key says about one patch manifest. It lies beside
// the manifest under the manifest's name followed by kSignedReleaseSuffix (patchmanifest.txt.sig), so a
// launcher that does not check signatures never asks for it. Its one form, five lines ending in "\n":
//
//   pellwick-signed-release 1
//   release 42
//   expires 2025-09-01T10:15:00Z
//   manifest-sha256 <64 lowercase hexadecimal digits>
//   signature <128 lowercase hexadecimal digits>
//
// The Ed25519 signature covers the exact bytes of the four lines before it. Its first line names the
// format, so a signature made for it means nothing anywhere else. The reader takes this form only: every
// line once in this order, numbers in range without leading zeros, nothing after the last line.
namespace pkv {

inline constexpr const char* kSignedReleaseSuffix = ".sig";
inline constexpr const char* kSignedReleaseHeader = "pellwick-signed-release 1";
// A document is about 300 bytes; anything much longer is not one.
inline constexpr std::size_t kMaxSignedReleaseBytes = 1024;
// Release numbers run from 1 to this (they must fit a signed 64-bit count everywhere they go).
inline constexpr std::uint64_t kMaxReleaseNumber = 9223372036854775807ull;

struct SignedRelease {
    std::uint64_t release = 0;
    std::int64_t expires = 0;    // seconds since 1970-01-01T00:00:00Z
    std::string manifestSha256;  // 64 lowercase hexadecimal digits
    std::string signature;       // the 64 bytes of the Ed25519 signature
    std::string signedPart;      // the exact bytes the signature covers
};

// A document that is not in the one form above. The text says which line and why.
class SignedReleaseError : public Error {
public:
    using Error::Error;
};

// Throws SignedReleaseError.
SignedRelease readSignedRelease(std::string_view bytes);

// The signed part for these fields, in the one form. The expiry must lie in the years 1970 to 9999 and
// the digest be 64 lowercase hexadecimal digits; throws SignedReleaseError otherwise.
std::string signedReleaseBody(std::uint64_t release, std::int64_t expires, const std::string& manifestSha256);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// "2025-09-01T10:15:00Z" for seconds since the epoch (years 1970 to 9999), and back; no value for any
// other text or a date that does not exist.
std::string utcText(std::int64_t seconds);
std::optional<std::int64_t> parseUtcText(std::string_view text);
std::int64_t epochSeconds(std::chrono::system_clock::time_point moment);

// A release key that cannot be used: a missing or unreadable file, no PEM key in it, another algorithm.
class ReleaseKeyError : public Error {
public:
    using Error::Error;
};

// An Ed25519 public key that releases may be signed with.
class ReleasePublicKey {
public:
    // From the base64 text of its PEM form: the line between the armour lines that `openssl pkey -pubout`
    // prints (MCowBQYDK2VwAyEA...). Throws ReleaseKeyError.
    static ReleasePublicKey fromText(std::string_view base64);
    // From a PEM file holding the public key. Throws ReleaseKeyError naming the file and why.
    static ReleasePublicKey fromPemFile(const std::string& path);

    // The base64 text fromText takes.
    const std::string& text() const { return text_; }
    bool verifies(std::string_view message, std::string_view signature) const;

private:
    friend class ReleaseSigningKey;
    ReleasePublicKey(std::shared_ptr<evp_pkey_st> key, std::string text);
    std::shared_ptr<evp_pkey_st> key_;
    std::string text_;
};

// The publisher's Ed25519 private key.
class ReleaseSigningKey {
public:
    // From a PEM file as `openssl genpkey -algorithm ed25519` writes it. Throws ReleaseKeyError naming the
    // file and why (missing, unreadable, no private key, another algorithm).
    static ReleaseSigningKey fromPemFile(const std::string& path);
    // A new random key, and one made from 32 given bytes (fixed keys of tests and fuzz targets).
    static ReleaseSigningKey generate();
    static ReleaseSigningKey fromSeed(std::string_view seed32);

    // The key in PEM (PKCS#8), as fromPemFile reads it.
    std::string pem() const;
    ReleasePublicKey publicKey() const;
    // The 64-byte Ed25519 signature of the message.
    std::string sign(std::string_view message) const;
    // The whole document for these fields, signed.
    std::string signRelease(std::uint64_t release, std::int64_t expires, const std::string& manifestSha256) const;

private:
    explicit ReleaseSigningKey(std::shared_ptr<evp_pkey_st> key);
    std::shared_ptr<evp_pkey_st> key_;
};

// What a refused release failed, in the order the checks are made.
enum class ReleaseCheck { Document, Signature, ManifestDigest, Expiry, ReleaseNumber };
// "signed document", "signature", "manifest digest", "expiry", "release number".
const char* releaseCheckName(ReleaseCheck check);

// A release the signed document does not vouch for. The text: "Release refused by the <check> check: why".
class ReleaseRefusedError : public Error {
public:
    ReleaseRefusedError(ReleaseCheck check, const std::string& reason);
    ReleaseCheck check() const noexcept { return check_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    ReleaseCheck check_;
    std::string reason_;
};

struct AcceptedRelease {
    SignedRelease document;
    std::size_t key = 0;  // which of the keys signed it, from 0
};

// Checks, in this order, that the document reads, that its signature fits one of the keys, that it names
// the SHA-256 of the manifest's exact bytes, that it has not expired at `now` (it expires at the moment it
// names), and that its release number is not lower than `highestAccepted`. Throws ReleaseRefusedError.
AcceptedRelease checkSignedRelease(std::string_view document, std::string_view manifest,
                                   const std::vector<ReleasePublicKey>& keys, std::chrono::system_clock::time_point now,
                                   std::optional<std::uint64_t> highestAccepted);

}  // namespace pkv
