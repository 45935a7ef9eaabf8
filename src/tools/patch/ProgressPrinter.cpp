// SPDX-License-Identifier: Apache-2.0
#include "ProgressPrinter.h"

#include <algorithm>

namespace pkv {
namespace {

constexpr int kBarWidth = 30;
constexpr std::int64_t kBeforeTheEnd = 99;

}  // namespace

void ProgressPrinter::show(const Message& message) {
    auto code = message.code();
    if (code == LAUNCHER_STATUS) {
        Value member = message.at(1);  // asText points into it
        const std::string* text = asText(member);
        finish();
        out_ << (text ? *text : std::string()) << '\n' << std::flush;
    } else if (code == LAUNCHER_PROGRESS) {
        auto percentage = std::min<std::int64_t>(asInteger(message.at(1)).value_or(0), kBeforeTheEnd);
        Value member = message.at(2);
        const std::string* text = asText(member);
        lastLabel_ = text ? *text : std::string();
        draw(percentage);
    }
}

void ProgressPrinter::draw(std::int64_t percentage) {
    if (!terminal_) {
        out_ << percentage << "% " << lastLabel_ << '\n' << std::flush;
        return;
    }
    auto filled = static_cast<int>(std::clamp<std::int64_t>(percentage, 0, 100) * kBarWidth / 100);
    out_ << "\r\033[K[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kBarWidth - filled), '.') << "] " << percentage << "% " << lastLabel_
         << std::flush;
    barDrawn_ = true;
}

void ProgressPrinter::finish(bool complete) {
    if (complete) draw(100);
    if (barDrawn_) out_ << '\n' << std::flush;
    barDrawn_ = false;
}

}  // namespace pkv
