// SPDX-License-Identifier: Apache-2.0
#include "ProgressPrinter.h"

#include "logging/Logger.h"

#include <algorithm>

namespace pkv {
namespace {

// Shows reports as a 30-cell bar on a terminal and as separate lines elsewhere. The public methods
// take the mutex; draw and endLine rely on it being held and must not lock it again.
constexpr int kBarWidth = 30;
constexpr std::int64_t kBeforeTheEnd = 99;

}  // namespace

void ProgressPrinter::status(const std::string& text) {
    std::lock_guard lock(mutex_);
    endLine();
    out_ << escapeControlCharacters(text) << '\n' << std::flush;
}

void ProgressPrinter::progress(std::int64_t percentage, const std::string& text) {
    std::lock_guard lock(mutex_);
    lastLabel_ = escapeControlCharacters(text);
    draw(std::min(percentage, kBeforeTheEnd));
}

void ProgressPrinter::draw(std::int64_t percentage) {
    if (!terminal_) {
        out_ << percentage << "% " << lastLabel_ << '\n' << std::flush;
        return;
    }
    // Rounds down: 50 fills 15 cells and 99 fills 29, so the last cell waits for 100.
    auto filled = static_cast<int>(std::clamp<std::int64_t>(percentage, 0, 100) * kBarWidth / 100);
    // Returns to the line's start and erases it, so that a shorter label leaves nothing of a
    // longer one.
    out_ << "\r\033[K[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kBarWidth - filled), '.') << "] " << percentage << "% " << lastLabel_
         << std::flush;
    barDrawn_ = true;
}

void ProgressPrinter::finish(bool complete) {
    std::lock_guard lock(mutex_);
    if (complete) draw(100);
    endLine();
}

void ProgressPrinter::endLine() {
    if (barDrawn_) out_ << '\n' << std::flush;
    barDrawn_ = false;
}

}  // namespace pkv
