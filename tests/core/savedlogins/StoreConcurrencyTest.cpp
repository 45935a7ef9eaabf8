// SPDX-License-Identifier: Apache-2.0
// The GUI thread and the worker thread use the store at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "StoreTestSupport.h"
#include "json/JsonText.h"
#include "platform/FileSystem.h"
#include "savedlogins/SavedLoginStore.h"
#include "savedlogins/XzContainer.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

using namespace std::chrono_literals;

// Two callers and a reader of the raw file work on one SavedLoginStore at once, in one pass with a
// fake secret store and in another with none. Each caller runs useStore under its own name prefix
// and notes in its own ThreadLog which accounts must survive and what went wrong. Once the three
// threads have finished, the test compares the store, and a second store opened on the same file,
// with the two logs joined.
struct ThreadLog {
    std::set<std::string> kept;
    std::vector<std::string> faults;
    // Atomic because the test thread polls it while the caller still runs; the two members above
    // are read only after the caller's future is ready.
    std::atomic<int> rounds{0};
};

// One caller: saves, looks up, lists, selects and sometimes forgets accounts of its own.
void useStore(LoginStore& store, const std::string& prefix, const std::atomic<bool>& stop, ThreadLog& log) {
    // The stop flag is looked at only between rounds, so a started round runs to its end and kept
    // matches what was done. Names do not repeat within a caller, since i only grows.
    for (int i = 0; !stop.load(); ++i, ++log.rounds) {
        std::string name = prefix + std::to_string(i);
        std::string cookie = "cookie-for-" + name;
        if (!store.save_login(name, cookie)) log.faults.push_back("save failed: " + name);
        if (store.get_cookie_for_login(name) != cookie) log.faults.push_back("cookie lost: " + name);
        if (!store.get_saved_logins().has(name)) log.faults.push_back("not listed: " + name);
        store.select_login(name);
        // Rounds 0, 3, 6 and 9 forget their account again, so ten rounds leave six names in kept.
        if (i % 3 == 0) {
            store.remove_login(name);
            if (store.get_saved_logins().has(name)) log.faults.push_back("not removed: " + name);
        } else {
            log.kept.insert(name);
        }
    }
}

TEST(StoreConcurrency, GuiAndWorkerThreadsLoseNothingTearNothingAndNeverDeadlock) {
    for (bool withSecretStore : {true, false}) {
        SCOPED_TRACE(withSecretStore ? "secret store" : "file only");
        test::TempDir dir;
        std::ostringstream out;
        auto secrets = std::make_shared<test::FakeSecretStore>();
        SavedLoginStore store(
            {dir.file(".users"), withSecretStore ? secrets : nullptr, &out, SavedLoginStore::WriterFactory{}});
        store.get_saved_logins();

        std::atomic<bool> stop{false};
        ThreadLog gui, worker;
        std::vector<std::string> readerFaults;
        int reads = 0;
        // The window's thread and the launcher's worker, plus an outside reader of the file, which must
        // never see a half-written store.
        auto guiDone = std::async(std::launch::async, [&] { useStore(store, "gui-", stop, gui); });
        auto workerDone = std::async(std::launch::async, [&] { useStore(store, "worker-", stop, worker); });
        auto readerDone = std::async(std::launch::async, [&] {
            while (!stop.load()) {
                auto bytes = readFileBytes(dir.file(".users"));
                // No bytes means nothing to judge, as before the first save; such passes do not
                // count as reads.
                if (!bytes) continue;
                ++reads;
                auto text = decompress_lzma(*bytes);
                try {
                    // Thrown so that a bad container, bad JSON and a wrong shape end in the same
                    // handler.
                    if (!text) throw std::runtime_error("container");
                    auto value = json::parseJsonBytes(*text);
                    if (!value.is_array() || value.size() != 3 || !value[2].is_object())
                        throw std::runtime_error("shape");
                } catch (const std::exception& e) {
                    readerFaults.push_back(std::string("torn file: ") + e.what());
                }
            }
        });

        // A while, and at least a few rounds each: the lock is not fair, so one caller may lag behind.
        std::this_thread::sleep_for(1500ms);
        // Waits at most 60 s more; a caller still below ten rounds then fails its EXPECT_GE check.
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             (gui.rounds < 10 || worker.rounds < 10) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(10ms);
        }
        stop = true;
        for (auto* done : {&guiDone, &workerDone, &readerDone}) {
            // A future from std::async waits for its thread when destroyed, so leaving the test
            // normally would hang on a stuck caller.
            if (done->wait_for(60s) != std::future_status::ready) {
                ADD_FAILURE() << "a caller did not finish: deadlock";
                std::abort();
            }
        }

        EXPECT_EQ(gui.faults, std::vector<std::string>{});
        EXPECT_EQ(worker.faults, std::vector<std::string>{});
        EXPECT_EQ(readerFaults, std::vector<std::string>{});
        EXPECT_GE(gui.rounds, 10);
        EXPECT_GE(worker.rounds, 10);
        // Without a single read, the empty readerFaults would prove nothing.
        EXPECT_GT(reads, 0);

        std::set<std::string> expected = gui.kept;
        expected.insert(worker.kept.begin(), worker.kept.end());
        SavedLogins final = store.get_saved_logins();
        auto names = final.names();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        // A set swallows duplicates, so the count shows that no name is listed twice.
        EXPECT_EQ(names.size(), expected.size());
        for (const auto& name : expected) EXPECT_EQ(store.get_cookie_for_login(name), "cookie-for-" + name);

        // A fresh launcher reads the same from the file.
        SavedLoginStore reread({dir.file(".users"), withSecretStore ? secrets : nullptr, &out, {}});
        EXPECT_EQ(reread.get_saved_logins().names(), names);
    }
}

}  // namespace
}  // namespace pkv
