// SPDX-License-Identifier: Apache-2.0
// The signed release document as the patcher reads and checks it: whatever the bytes, reading gives a
// document or SignedReleaseError, a document read is the writer's one form of its fields followed by its
// signature line and nothing else, and the whole check fails only by refusing.
#include <chrono>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "releasesig/SignedRelease.h"

namespace {

// The key and manifest make-seeds.py signs its seeds with, so that the fuzzer starts from accepted documents.
std::string fuzzSeed() {
    std::string seed;
    for (int i = 0; i < 32; ++i) seed += static_cast<char>((i * 7 + 3) & 0xff);
    return seed;
}
constexpr const char* kManifest = "{\"PKVEngine\": {\"only\": [\"linux\"]}}\n";
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
constexpr std::uint64_t kHighestAccepted = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<pkv::ReleasePublicKey> keys = {
        pkv::ReleaseSigningKey::fromSeed(fuzzSeed()).publicKey(),
        pkv::ReleaseSigningKey::fromSeed(std::string(32, '\x01')).publicKey()};
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        pkv::SignedRelease doc = pkv::readSignedRelease(bytes);
        pkv::fuzz::check(pkv::signedReleaseBody(doc.release, doc.expires, doc.manifestSha256) == doc.signedPart,
                         "a document read is in the one form");
        pkv::fuzz::check(doc.signedPart.size() + std::string("signature \n").size() + 128 == bytes.size(),
                         "nothing follows the signature line");
    } catch (const pkv::SignedReleaseError&) {
    }
    try {
        auto accepted = pkv::checkSignedRelease(bytes, kManifest, keys,
                                                std::chrono::system_clock::time_point(std::chrono::seconds(kNow)),
                                                kHighestAccepted);
        pkv::fuzz::check(accepted.document.release >= kHighestAccepted && accepted.document.expires > kNow,
                         "an accepted release is neither older nor expired");
    } catch (const pkv::ReleaseRefusedError&) {
    }
    return 0;
}
