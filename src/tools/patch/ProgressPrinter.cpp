// SPDX-License-Identifier: Apache-2.0
#include "ProgressPrinter.h"

#include <algorithm>

namespace pkv {
namespace {

constexpr int kBarWidth = 30;
constexpr std::int64_t kBeforeTheEnd = 99;

}  // namespace

void ProgressPrinter::show(const ToWindow& message) {
    // Only status and progress have a form here; the rest is for the window. Every type is listed, so
    // one added to ToWindow must be placed on one side or the other.
    std::visit(Overloaded{
                   [this](const StatusLine& status) {
                       finish();
                       out_ << status.text << '\n' << std::flush;
                   },
                   [this](const ProgressUpdate& update) {
                       lastLabel_ = update.text.value_or(std::string());
                       draw(std::min(update.percentage, kBeforeTheEnd));
                   },
                   [](const ErrorNotice&) {},
                   [](const VersionUpdate&) {},
                   [](const TfaRequest&) {},
                   [](const PlayRetry&) {},
                   [](const EnableControls&) {},
                   [](const ClearPassword&) {},
                   [](const SavedUser&) {},
                   [](const HideWindow&) {},
                   [](const ShowWindow&) {},
                   [](const ExitWindow&) {},
               },
               message);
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
