// SPDX-License-Identifier: Apache-2.0
// Everything that runs at once during a patch: four pool threads sharing one HTTP client, one mirror
// list and the rate table; the window's thread taking messages while the pool flushes the same
// queue; the decompression threads of a large patch; and the login store used from two more threads.
// Meant for the thread sanitizer (`cmake --preset tsan`), and a plain test elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core/patcher/PatchFixtures.h"
#include "launcher/WindowReports.h"
#include "messages/MessageQueue.h"
#include "patcher/Patcher.h"
#include "patcher/Sha1.h"
#include "savedlogins/SavedLoginStore.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"
#include "support/OutsideTools.h"
#include "support/TempDir.h"
#include "support/TlsServer.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;
using test::Response;

TEST(Concurrency, PatchPoolWindowAndStoreAllAtOnce) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    test::TlsServer server;
    test::TempDir outer;
    const std::string base = outer.path() + "/game", tmp = outer.path() + "/tmp";
    test::FakePlatform platform;
    ScopedPlatform scoped(platform);
    const PatcherConfig config = test::loopbackPatcherConfig(platform, base, tmp, server.port(), server.caFile());

    std::mt19937 rng(17);
    std::map<std::string, std::string> contents;
    json::Json manifest = json::Json::object();
    auto publish = [&](const std::string& name, const std::string& content) {
        contents[name] = content;
        std::string compressed = test::bzip2Compress(content);
        manifest[name] = test::fullDownloadEntry(content, compressed);
        server.handle("/files/" + name, Response::ok(compressed));
    };
    for (int i = 0; i < 16; ++i)
        publish("f" + std::to_string(i), test::randomBytes(rng, 20000 + 3000 * static_cast<std::size_t>(i)));
    // Large enough for the patch's blocks to decompress on threads of their own.
    std::string old = test::structuredBytes(rng, 1500000), next = test::editedCopy(rng, old, 40);
    publish("big.bin", next);
    test::writeFile(outer.file("old"), old);
    test::writeFile(outer.file("new"), next);
    ASSERT_EQ(test::runCommand("bsdiff " + outer.file("old") + " " + outer.file("new") + " " + outer.file("patch")), 0);
    std::string patch = test::readFile(outer.file("patch"));
    manifest["big.bin"]["patches"][sha1Hex(old)] = {
        {"filename", "big.patch"}, {"patchHash", sha1Hex(patch)}, {"compPatchHash", "-"}};
    server.handle("/files/big.patch", Response::ok(test::bzip2Compress(patch)));
    test::writeFile(base + "/big.bin", old);
    server.handle("/api/mirrors", Response::ok(json::Json(std::vector<std::string>{server.url("/files/")}).dump()));
    server.handle("/content/patchmanifest.txt", Response::ok(manifest.dump()));

    MessageQueue output;
    WindowReports reports(output);
    std::atomic<bool> stop{false};
    std::atomic<int> shown{0};
    std::thread window([&] {
        while (!stop.load()) {
            if (output.tryTake()) ++shown;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    SavedLoginStore store(SavedLoginStore::Options{outer.file(".users"), nullptr, nullptr, {}});
    store.get_saved_logins();
    std::vector<std::thread> storeUsers;
    for (int t = 0; t < 2; ++t) {
        storeUsers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                std::string user = "user" + std::to_string(t) + "-" + std::to_string(i % 5);
                store.save_login(user, "cookie" + std::to_string(i));
                store.select_login(user);
                (void)store.get_cookie_for_login(user);
                if (i % 7 == 0) store.remove_login(user);
            }
        });
    }

    {
        Patcher patcher(config, reports);
        patcher.run(4);
        patcher.release();
    }
    for (auto& t : storeUsers) t.join();
    stop = true;
    window.join();

    for (const auto& [name, content] : contents) EXPECT_TRUE(test::readFile(base + "/" + name) == content) << name;
    EXPECT_GT(shown.load(), 0);
    // Each thread's five names stay, but for its user-0, whose last use (i = 35) removes it.
    auto names = store.get_saved_logins().names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"user0-1", "user0-2", "user0-3", "user0-4", "user1-1", "user1-2",
                                               "user1-3", "user1-4"}));
}

}  // namespace
}  // namespace pkv
