// SPDX-License-Identifier: Apache-2.0
// Where the one launcher of a user and game folder is found: a place of this user's alone, one name per
// game folder however the folder is written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/LauncherInstance.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(LauncherInstance, OneNamePerGameFolderInThisUsersRuntimeDirectory) {
    test::TempDir runtime, temp, games;
    ::chmod(runtime.path().c_str(), 0700);
    ::mkdir(games.file("one").c_str(), 0755);
    ::mkdir(games.file("two").c_str(), 0755);
    ::symlink(games.file("one").c_str(), games.file("link").c_str());
    test::FakePlatform os;
    os.env = {{"XDG_RUNTIME_DIR", runtime.path()}, {"TMPDIR", temp.path()}};

    auto one = launcherInstanceAddress(os, games.file("one"));
    ASSERT_TRUE(one);
    EXPECT_EQ(parentOf(one->socketName), runtime.path());
    EXPECT_EQ(parentOf(one->lockPath), runtime.path());
    EXPECT_NE(one->lockPath, one->socketName);
    auto again = launcherInstanceAddress(os, games.file("link"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->socketName, one->socketName);
    EXPECT_EQ(launcherInstanceAddress(os, games.file("one/../one"))->socketName, one->socketName);
    EXPECT_NE(launcherInstanceAddress(os, games.file("two"))->socketName, one->socketName);
}

TEST(LauncherInstance, APlaceOthersCanReachIsNotUsed) {
    test::TempDir runtime, temp;
    test::FakePlatform os;
    const std::string own = temp.file("pellwick-launcher-" + std::to_string(::geteuid()));

    // A runtime directory open to others: the launcher makes a directory of its own instead.
    ::chmod(runtime.path().c_str(), 0755);
    os.env = {{"XDG_RUNTIME_DIR", runtime.path()}, {"TMPDIR", temp.path()}};
    auto address = launcherInstanceAddress(os, temp.path());
    ASSERT_TRUE(address);
    EXPECT_EQ(parentOf(address->socketName), own);
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // That directory opened to others (as whoever made it first could leave it): not used either.
    ::chmod(own.c_str(), 0777);
    EXPECT_FALSE(launcherInstanceAddress(os, temp.path()));
    // A link in its place is not followed.
    ::rmdir(own.c_str());
    ::symlink(runtime.path().c_str(), own.c_str());
    EXPECT_FALSE(launcherInstanceAddress(os, temp.path()));
}

TEST(LauncherInstance, ARuntimeDirectoryTooDeepForASocketGivesWayToTheTemporaryFolder) {
    test::TempDir runtime, temp;
    std::string deep = runtime.path();
    while (deep.size() < 120) {
        deep += "/deeper";
        ::mkdir(deep.c_str(), 0700);
    }
    test::FakePlatform os;
    os.env = {{"XDG_RUNTIME_DIR", deep}, {"TMPDIR", temp.path()}};
    auto address = launcherInstanceAddress(os, temp.path());
    ASSERT_TRUE(address);
    EXPECT_EQ(parentOf(parentOf(address->socketName)), temp.path());
}

}  // namespace
}  // namespace pkv
