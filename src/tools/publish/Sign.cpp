// SPDX-License-Identifier: Apache-2.0
#include "Sign.h"

#include "OutDir.h"

namespace pkv::publish {

namespace fs = std::filesystem;

namespace {

// Decides the number a signed release gets, signs a manifest's text under it, and can sign the
// manifest already in OUT_DIR again. The signer works out the number once when it is made, so that
// a refusal comes early, and again inside sign(), because another publish may have finished in
// between. The second result is the one that goes into the document. Signing the live manifest
// takes OUT_DIR's lock before it reads the manifest and keeps it until the new document is
// committed.
constexpr std::int64_t kSecondsPerDay = 86400;

ReleaseSigningKey readKey(const std::string& path) {
    try {
        // Key errors become PublishError here, the one type that callers of this code are told to
        // expect.
        return ReleaseSigningKey::fromPemFile(path);
    } catch (const ReleaseKeyError& e) {
        throw PublishError(e.what());
    }
}

}  // namespace

std::optional<std::uint64_t> liveReleaseNumber(const fs::path& outDir) {
    auto bytes = readIfPresent(outDir / kSignedReleaseFileName);
    if (!bytes) return std::nullopt;
    try {
        return readSignedRelease(*bytes).release;
    } catch (const SignedReleaseError& e) {
        throw PublishError((outDir / kSignedReleaseFileName).string() + " cannot be read (" + e.what() +
                           "): give --release-number");
    }
}

ReleaseSigner::ReleaseSigner(const PublishOptions& options, const fs::path& outDir)
    : options_(options), outDir_(outDir), key_(readKey(options.signKey)) {
    // Called only for what it may throw; the number itself is dropped and worked out again in
    // sign().
    nextNumber();
}

std::uint64_t ReleaseSigner::nextNumber() const {
    std::optional<std::uint64_t> live;
    try {
        live = liveReleaseNumber(outDir_);
    } catch (const PublishError&) {
        // With --release-number given, an unreadable live document is tolerated: `live` stays
        // empty and the comparison below is skipped.
        if (!options_.releaseNumber) throw;  // the number given is the operator's call
    }
    if (options_.releaseNumber) {
        // Equal is refused too: with 7 live, 7 throws and 8 passes.
        if (live && *options_.releaseNumber <= *live)
            throw PublishError("--release-number " + std::to_string(*options_.releaseNumber) +
                               " is not above the live release's, " + std::to_string(*live) +
                               " (launchers refuse a release older than one they have taken)");
        return *options_.releaseNumber;
    }
    if (live && *live >= kMaxReleaseNumber) throw PublishError("the live release has the highest number there is");
    return live ? *live + 1 : 1;
}

std::string ReleaseSigner::sign(const std::string& manifestText, std::chrono::system_clock::time_point now) {
    const std::uint64_t number = nextNumber();
    // The cast comes first, so the product is made in 64 bits: 30 days add 2,592,000 seconds.
    const std::int64_t expires = epochSeconds(now) + static_cast<std::int64_t>(options_.expiresInDays) * kSecondsPerDay;
    std::string document = key_.signRelease(number, expires, sha256Hex(manifestText));
    // Recorded only once signing has succeeded, so a throw leaves the earlier values.
    signed_ = number;
    expires_ = expires;
    return document;
}

SignSummary signLiveRelease(const PublishOptions& options, const std::function<void(const std::string&)>& notice) {
    std::error_code ec;
    const fs::path out = fs::absolute(options.outDir);
    if (!fs::is_directory(out, ec)) throw PublishError(options.outDir + ": OUT_DIR is not a directory");
    ReleaseSigner signer(options, out);
    // Checked before the lock, so a directory without a manifest fails without waiting.
    if (!fs::is_regular_file(out / kManifestFileName, ec))
        throw PublishError(options.outDir + " has no " + kManifestFileName + " to sign");
    OutDirLock lock(out, [&] {
        if (notice) notice("waiting for another publish into " + options.outDir + " to finish...");
    });
    // Read under the lock, since the publish waited for may have replaced the manifest.
    auto manifest = readIfPresent(out / kManifestFileName);
    if (!manifest) throw PublishError(options.outDir + " has no " + kManifestFileName + " to sign");
    OutputFile file(out / kSignedReleaseFileName);
    file.write(signer.sign(*manifest, std::chrono::system_clock::now()));
    file.commit();
    return {signer.signedNumber(), signer.signedExpiry()};
}

}  // namespace pkv::publish
