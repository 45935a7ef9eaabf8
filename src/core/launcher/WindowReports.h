// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "messages/MessageQueue.h"
#include "patcher/PatchRun.h"

namespace pkv {

// A patch run's reports as window messages: status lines and progress updates on launcherToGui.
class WindowReports : public PatchReports {
public:
    explicit WindowReports(MessageQueue& output) : output_(output) {}

    void status(const std::string& text) override;
    // The window takes one message per tick while files complete far faster: what still waits is
    // dropped, so that the queue holds little more than the newest progress.
    void fileCompleted() override;
    void progress(std::int64_t percentage, const std::string& text) override;

private:
    MessageQueue& output_;
};

}  // namespace pkv
