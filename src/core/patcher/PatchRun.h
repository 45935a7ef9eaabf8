// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "patcher/PatchReports.h"

namespace pkv {

// What the worker's Patch state needs of a patcher. Constructing one (through the factory) already
// fetches the mirror list and the manifest and measures the files, and raises on failure.
class PatchRun {
public:
    virtual ~PatchRun() = default;
    // Brings every managed file to its manifest digest, reporting status and progress; raises on failure.
    virtual void run() = 0;
    // Closes the HTTP client and removes the patcher's temporary directory.
    virtual void release() = 0;
    // The digest the manifest gives the managed file `name`, which a successful run() has brought it to;
    // no value for a file the manifest does not name for this platform.
    virtual std::optional<std::string> manifestDigest(const std::string& name) const {
        (void)name;
        return std::nullopt;
    }
};

// How a run learns the digests of the files on disk: from the digest records where they still hold, or by
// reading every file (a full verification: after a crash, or when asked for).
enum class DigestCheck { UseRecords, ReadEveryFile };

// The patcher reports to `reports`, which outlives it.
using PatcherFactory = std::function<std::unique_ptr<PatchRun>(PatchReports& reports, DigestCheck check)>;

}  // namespace pkv
