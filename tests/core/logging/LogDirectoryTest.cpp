// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "errors/Error.h"
#include "logging/LogDirectory.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;

// Makes n entries aged so that entry i is i minutes older than entry 0.
void makeAgedEntries(const test::TempDir& dir, int n, int directoryAt = -1) {
    // One clock reading serves the whole loop, so the ages differ by whole minutes however long
    // the files take to write.
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < n; ++i) {
        // Numbering from 100 keeps every name three digits wide and ties it to its age: entry 15
        // is old115.
        std::string name = "old" + std::to_string(100 + i);
        fs::path p = fs::path(dir.path()) / name;
        if (i == directoryAt) {
            fs::create_directory(p);
        } else {
            dir.write(name, "log");
        }
        // Must come after the entry is made, since writing a file sets its time to the present.
        // Entry 0 ends up one minute old, entry 19 twenty minutes.
        fs::last_write_time(p, now - std::chrono::minutes(i + 1));
    }
}

std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(LogDirectory, TwentyOldLogsKeepTheFifteenNewest) {
    test::TempDir dir;
    makeAgedEntries(dir, 20);
    pruneLogDirectory(dir.path());
    auto left = names(dir.path());
    EXPECT_EQ(left.size(), 15u);
    EXPECT_TRUE(left.count("old100"));
    // The edge of the limit: old114 is the fifteenth newest and stays, old115 is the sixteenth and
    // goes.
    EXPECT_TRUE(left.count("old114"));
    EXPECT_FALSE(left.count("old115"));
}

TEST(LogDirectory, ExactlyFifteenLoseNone) {
    test::TempDir dir;
    makeAgedEntries(dir, 15);
    pruneLogDirectory(dir.path());
    EXPECT_EQ(names(dir.path()).size(), 15u);
}

TEST(LogDirectory, SubdirectoryBeyondTheFifteenthStopsThePruningQuietly) {
    test::TempDir dir;
    makeAgedEntries(dir, 20, /*directoryAt=*/16);
    // An exception leaving this call would fail the test, so a stop at the directory has to be
    // silent.
    pruneLogDirectory(dir.path());
    auto left = names(dir.path());
    // old115 was deleted, the directory old116 stopped the pruning, old117..old119 stay.
    EXPECT_FALSE(left.count("old115"));
    EXPECT_TRUE(left.count("old116"));
    EXPECT_TRUE(left.count("old119"));
    EXPECT_EQ(left.size(), 19u);
}

TEST(LogDirectory, SubdirectoryWithinTheNewestCountsLikeALog) {
    test::TempDir dir;
    makeAgedEntries(dir, 17, /*directoryAt=*/0);
    pruneLogDirectory(dir.path());
    auto left = names(dir.path());
    // The newest entry, a directory, fills one of the fifteen places, so of 17 entries the two
    // oldest files, old115 and old116, go.
    EXPECT_EQ(left.size(), 15u);
    EXPECT_TRUE(left.count("old100"));
}

TEST(LogDirectory, MissingDirectoryIsCreatedOneLevelDeep) {
    test::TempDir base;
    std::string dir = ensureLogDirectory(base.path());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(dir, base.path() + "/logs_launcher");
    EXPECT_EQ(ensureLogDirectory(base.path()), dir);  // existing: fine
    // Here two levels are absent, and creating only the last one cannot succeed.
    EXPECT_THROW(ensureLogDirectory(base.file("missing/base")), FileSystemError);
}

TEST(LogDirectory, RunLogNameHasTimeAndProcessId) {
    auto when = std::chrono::system_clock::from_time_t(1706712302);  // some second
    std::string a = runLogFileName(when, 4242);
    std::string b = runLogFileName(when, 4243);
    EXPECT_NE(a, b);
    // Only the shape of the date and time is matched, so the test holds in any time zone.
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{6}_\d{6}_4242\.log)"))) << a;
}

}  // namespace
}  // namespace pkv
