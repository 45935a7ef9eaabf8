// The file operations of the patcher and their Windows decisions, played on Linux through the seams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "../patcher/FakeFileSystem.h"
#include "../patcher/PatchFixtures.h"
#include "platform/FileSystem.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(TempFile, IsNamedPkvPlusEightCharsUnbufferedPrivateAndCloseOnExec) {
    test::TempDir dir;
    RawFile file = createTempFile(dir.path());
    std::string name = fs::path(file.path()).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("pkv-[a-z0-9_]{8}"))) << name;
    EXPECT_EQ(fs::path(file.path()).parent_path(), fs::path(dir.path()));

    // Unbuffered: what was written is in the file before it is closed.
    file.writeAll("abc", 3);
    EXPECT_EQ(test::readFile(file.path()), "abc");

    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The open descriptor carries close-on-exec.
    bool found = false;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != fs::path(file.path())) continue;
        found = true;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
    file.close();
    EXPECT_TRUE(fs::exists(file.path())) << "kept when closed";

    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) names.insert(randomTempName());
    EXPECT_EQ(names.size(), 200u);
}

TEST(TempDirectory, DotTempOnlyOnWindowsWhenTheDrivesDifferAsWritten) {
    struct Case {
        const char* os;
        const char* base;
        const char* systemTemp;
        bool dotTemp;
    } cases[] = {
        {"win32", "D:\\Games\\Pellwick", "C:\\Users\\p\\AppData\\Local\\Temp", true},
        {"win32", "C:\\Games\\Pellwick", "C:\\Users\\p\\AppData\\Local\\Temp", false},
        {"win32", "d:\\Games", "D:\\Temp", true},
        {"win32", "./", "C:\\Temp", true},
        {"win32", "Games", "Temp", false},
        {"linux", "/opt/pellwick", "/tmp", false},
        {"darwin", "D:\\x", "C:\\y", false},
    };
    for (const auto& c : cases) {
        test::FakePlatform p;
        p.os = c.os;
        ScopedPlatform sp(p);
        test::FakeFileSystem f;
        f.systemTemp = c.systemTemp;
        ScopedFileSystem sf(f);
        auto dir = patcherTempDirectory(c.base);
        EXPECT_EQ(dir.has_value(), c.dotTemp) << c.os << " " << c.base << " " << c.systemTemp;
        if (dir) {
            EXPECT_EQ(*dir, ".temp");
        }
    }
}

class FileInUse : public ::testing::Test {
protected:
    void play(const char* os) {
        platform_.os = os;
        scopedPlatform_.emplace(platform_);
        scopedFs_.emplace(files_);
        loc_ = dir_.write("game/engine.exe", "old engine");
        aside_ = dir_.path() + "/aside";
        fs::create_directories(aside_);
        files_.inUse.insert(loc_);
    }

    test::TempDir dir_;
    test::FakePlatform platform_;
    test::FakeFileSystem files_;
    std::optional<ScopedPlatform> scopedPlatform_;
    std::optional<ScopedFileSystem> scopedFs_;
    std::string loc_, aside_;
};

TEST_F(FileInUse, OnWindowsIsMovedAsideInsteadOfRemoved) {
    play("win32");
    removeOrMoveAside(loc_, aside_);
    EXPECT_FALSE(fs::exists(loc_));
    auto moved = entriesOf(aside_);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(std::regex_match(moved[0], std::regex("pkv-[a-z0-9_]{8}")));
    EXPECT_EQ(test::readFile(aside_ + "/" + moved[0]), "old engine");
}

TEST_F(FileInUse, ElsewhereItsRemovalFailurePropagates) {
    play("linux");
    EXPECT_THROW(removeOrMoveAside(loc_, aside_), FileSystemError);
    EXPECT_EQ(test::readFile(loc_), "old engine");
    EXPECT_TRUE(entriesOf(aside_).empty());
}

TEST_F(FileInUse, OnWindowsIsReadFromItsNewNameWhenItCannotBeOpenedForWriting) {
    play("win32");
    EXPECT_EQ(readForReplacement(loc_, aside_), "old engine");
    EXPECT_FALSE(fs::exists(loc_)) << "the place is free for the patched content";
    EXPECT_EQ(entriesOf(aside_).size(), 1u);
}

TEST_F(FileInUse, ElsewhereFailingToOpenItForWritingPropagates) {
    play("linux");
    EXPECT_THROW(readForReplacement(loc_, aside_), FileSystemError);
    EXPECT_TRUE(fs::exists(loc_));
}

TEST(MoveFile, CopiesAndRemovesAcrossFileSystems) {
    test::TempDir dir;
    std::string from = dir.write("tmp/from", std::string(300000, 'x'));
    std::string to = dir.write("to", "previous");
    test::FakeFileSystem f;
    f.renamesCrossDevices = true;
    ScopedFileSystem sf(f);
    moveFile(from, to);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(test::readFile(to), std::string(300000, 'x'));
    EXPECT_FALSE(fs::exists(to + ".pkv-part")) << "the copy beside the target was renamed over it";
}

TEST(Directories, MadeWithParentsButNotThroughAPlainFile) {
    test::TempDir dir;
    makeDirectories(dir.path() + "/a/b/c");
    EXPECT_TRUE(isDirectory(dir.path() + "/a/b/c"));
    dir.write("plain", "x");
    EXPECT_THROW(makeDirectories(dir.path() + "/plain/sub"), FileSystemError);
    EXPECT_TRUE(makeDirectoryIfMissing(dir.path() + "/one"));
    EXPECT_FALSE(makeDirectoryIfMissing(dir.path() + "/one"));
    EXPECT_THROW(makeDirectoryIfMissing(dir.path() + "/x/y"), FileSystemError) << "the parent is not created";
}

}  // namespace
}  // namespace pkv
