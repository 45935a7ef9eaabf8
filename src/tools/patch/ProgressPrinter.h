// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "patcher/PatchReports.h"

namespace pkv {

// Shows the patcher's status and progress: on a terminal one bar redrawn in place, elsewhere one plain
// line per report. The pool's threads report at once; each report is written whole.
class ProgressPrinter : public PatchReports {
public:
    ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
    void status(const std::string& text) override;
    // A percentage of 100 or more shows as 99 until finish(true): rounding and the last file's
    // move into place come before the run has ended.
    void progress(std::int64_t percentage, const std::string& text) override;
    // Ends the bar's line, if one is drawn. `complete`: the run succeeded, and the bar (or a last line)
    // shows 100% with the last progress text.
    void finish(bool complete = false);

private:
    void draw(std::int64_t percentage);
    void endLine();

    std::mutex mutex_;
    std::ostream& out_;
    bool terminal_;
    bool barDrawn_ = false;
    std::string lastLabel_;
};

}  // namespace pkv
