// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

namespace pkv {

// Whoever watches a patch run: the worker, which shows it in the window, or pellwick-patch's printer.
// Called from the constructing thread and from every pool thread at once.
class PatchReports {
public:
    virtual ~PatchReports() = default;
    // A step of the run ("Fetching mirrors...", waiting for another run, ...).
    virtual void status(const std::string& text) = 0;
    // A file has just been brought to its digest, and its progress report follows. Reports that still
    // wait to be shown are stale by now.
    virtual void fileCompleted() {}
    // The share of the bytes done (below 100 until every file is done), and the progress text
    // ("Updated N / M (x.y MiB/s, D of T MiB, about K min left)").
    virtual void progress(std::int64_t percentage, const std::string& text) = 0;
};

}  // namespace pkv
