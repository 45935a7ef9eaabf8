// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FakeMirrors.h"
#include "PatchFixtures.h"
#include "json/JsonText.h"
#include "launcher/WindowReports.h"
#include "messages/MessageQueue.h"
#include "patcher/Patcher.h"
#include "settings/Settings.h"
#include "support/ExpectedMessages.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace pkv::test {

// An installation directory "game" and a system temporary directory "tmp" side by side in a fresh
// directory, a patcher configuration for the one, a manifest being written, and the mirrors that serve it.
class PatcherFixture {
public:
    explicit PatcherFixture(const std::string& os = "linux");
    virtual ~PatcherFixture() = default;

    // Adds a manifest entry for the content and serves its full download at every mirror.
    void publish(const std::string& name, const std::string& content, const json::Json& dl = nullptr,
                 const std::vector<std::string>& only = {"linux"});
    // Publishes a patch (made by Debian's bsdiff) from `old` to the entry's content.
    json::Json& addPatch(const std::string& name, const std::string& old, const std::string& next);
    void serveManifest();
    void serveMirrorList(const json::Json& list);

    // A patcher of `config`, with the platform's game files as the launcher finds them when it makes one.
    std::unique_ptr<Patcher> makePatcher();
    PatcherConfig madeConfig() const;
    std::vector<ToWindow> drain();
    std::string installed(const std::string& name) const;
    void install(const std::string& name, const std::string& content);
    std::vector<std::string> entriesIn(const std::string& dir) const;

    TempDir outer;
    std::string base, tmp;
    FakePlatform platform;
    std::optional<ScopedPlatform> scopedPlatform;
    PatcherConfig config;
    std::vector<std::string> mirrorBases{"https://m1.test/patches/", "https://m2.test/files"};
    json::Json manifest = json::Json::object();
    FakeMirrors server;
    MessageQueue queue;
    WindowReports reports{queue};  // the patcher reports to the window's queue, as in the launcher
    LogCapture log;
};

}  // namespace pkv::test
