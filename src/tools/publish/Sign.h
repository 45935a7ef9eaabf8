// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "OutDir.h"
#include "PublishOptions.h"
#include "releasesig/SignedRelease.h"

namespace pkv::publish {

// The release number of the signed release document in OUT_DIR: no value when there is none. Throws
// PublishError for one that cannot be read.
std::optional<std::uint64_t> liveReleaseNumber(const std::filesystem::path& outDir);

// Signs the releases of one publish. Everything that can refuse is decided when it is made, before
// anything is written: the key, and a --release-number that is not above the live release's.
class ReleaseSigner {
public:
    // Throws PublishError.
    ReleaseSigner(const PublishOptions& options, const std::filesystem::path& outDir);

    // The number the next release gets: --release-number, else one above the live one (1 when there is none).
    std::uint64_t nextNumber() const;
    // The document for the manifest's exact bytes, numbered by nextNumber() read again from OUT_DIR now
    // (with OUT_DIR's lock held, no other publish can change it any more). Throws PublishError.
    std::string sign(const std::string& manifestText, std::chrono::system_clock::time_point now);

    std::uint64_t signedNumber() const { return signed_; }
    std::int64_t signedExpiry() const { return expires_; }

private:
    const PublishOptions& options_;
    std::filesystem::path outDir_;
    ReleaseSigningKey key_;
    std::uint64_t signed_ = 0;
    std::int64_t expires_ = 0;
};

struct SignSummary {
    std::uint64_t release = 0;
    std::int64_t expires = 0;
};

// --sign KEY_FILE OUT_DIR: signs OUT_DIR's live manifest anew (a fresh expiry, the next number), holding
// OUT_DIR's lock. `notice` as for a publish. Throws PublishError.
SignSummary signLiveRelease(const PublishOptions& options, const std::function<void(const std::string&)>& notice = {});

}  // namespace pkv::publish
