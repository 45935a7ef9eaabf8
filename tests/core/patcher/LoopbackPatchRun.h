// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/JsonText.h"
#include "launcher/WindowReports.h"
#include "messages/MessageQueue.h"
#include "patcher/Patcher.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TlsServer.h"

namespace pkv::test {

// A patch run against real HTTPS servers on loopback (test CA): the web, CDN and download hosts are
// `web`; the mirrors are the test's own servers. The installation "game" and the system temporary
// directory "tmp" lie side by side in a fresh directory, and the patcher configuration points at them
// and at `web`.
class LoopbackPatchRun {
public:
    LoopbackPatchRun();
    virtual ~LoopbackPatchRun() = default;

    // The mirror list `web` serves, kept in `mirrors`.
    void serveMirrorList(std::vector<std::string> list);
    // Serves the manifest as written so far and makes a patcher whose reads stall out after the
    // given time (15 s in the launcher).
    std::unique_ptr<Patcher> makePatcher(double stallSeconds, double connectSeconds = 30);
    std::string installed(const std::string& name) const;
    // The log line of a mirror dropped for a file.
    static std::string mirrorFailedLine(const std::string& file, const std::string& mirror);

    TlsServer web;
    TempDir outer;
    std::string base, tmp;
    FakePlatform platform;
    std::optional<ScopedPlatform> scoped;
    PatcherConfig config;
    std::vector<std::string> mirrors;
    json::Json manifest = json::Json::object();
    MessageQueue queue;
    WindowReports reports{queue};  // the patcher reports to the window's queue, as in the launcher
    LogCapture log;
};

}  // namespace pkv::test
