// SPDX-License-Identifier: Apache-2.0
#include "launcher/WindowReports.h"

namespace pkv {
namespace {

// Keeps the reports alive for as long as the patcher that uses them.
class WindowPatchRun : public PatchRun {
public:
    WindowPatchRun(const PatcherFactory& factory, MessageQueue& output, DigestCheck check)
        : reports_(output), run_(factory(reports_, check)) {}

    void run() override { run_->run(); }
    void release() override { run_->release(); }

private:
    WindowReports reports_;
    std::unique_ptr<PatchRun> run_;
};

}  // namespace

void WindowReports::status(const std::string& text) { output_.put(StatusLine{text}); }

void WindowReports::fileCompleted() { flushQueue(output_); }

void WindowReports::progress(std::int64_t percentage, const std::string& text) {
    output_.put(ProgressUpdate{percentage, text});
}

std::unique_ptr<PatchRun> patcherForWindow(const PatcherFactory& factory, MessageQueue& output, DigestCheck check) {
    return std::make_unique<WindowPatchRun>(factory, output, check);
}

}  // namespace pkv
