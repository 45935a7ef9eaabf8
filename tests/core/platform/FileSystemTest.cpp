// SPDX-License-Identifier: Apache-2.0
// The file operations of the patcher and their Windows decisions, played on Linux through the seams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "core/patcher/FakeFileSystem.h"
#include "core/patcher/PatchFixtures.h"
#include "platform/FileSystem.h"
#include "platform/InstallationLock.h"
#include "platform/ReparsePoint.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;

// Checks the patcher's file operations on real files in temporary directories, then looks at the
// result with direct system calls or std::filesystem. Windows decisions and moves between devices
// are reached by putting a fake platform or file system in place through a scoped object, which
// must outlive the calls it is meant to affect. Many checks end by listing a directory, so a stray
// temporary file fails them as surely as wrong content. Directory order is unspecified, so lists
// of several names are sorted before they are compared.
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
    // The descriptor is found by the path its /proc/self/fd link gives. Without the found flag, a
    // loop that matched nothing would pass without having checked the close-on-exec bit.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, an entry that cannot be read gives an empty path and is skipped
        // instead of throwing out of the loop.
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != fs::path(file.path())) continue;
        found = true;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
    file.close();
    EXPECT_TRUE(fs::exists(file.path())) << "kept when closed";

    // A set drops duplicates, so 200 entries mean no name came twice. Eight characters out of 37
    // give about 3.5 million million names, so a repeat in 200 even draws points to a broken
    // generator, not to chance.
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) names.insert(randomTempName());
    EXPECT_EQ(names.size(), 200u);
}

// The result of makePrivateDirectory says whether it had to make the directory: true also when a
// link, file or fifo had to give way, false when a directory of this user was kept. In both cases
// a real directory with mode 0700 must be there afterwards, so 0777 is narrowed.
TEST(TempDirectory, IsTheInstallationsOwnPrivateDotTemp) {
    EXPECT_EQ(patcherTempDirectory("/opt/pellwick"), "/opt/pellwick/.temp");
    test::TempDir dir;
    const std::string temp = dir.path() + "/game/.temp";
    fs::create_directories(dir.path() + "/game");
    struct Case {
        const char* what;
        std::function<void()> before;
        bool made;
    } cases[] = {
        {"nothing there", [] {}, true},
        {"ours, open to all", [&] { fs::create_directory(temp), ::chmod(temp.c_str(), 0777); }, false},
        {"a link to another directory", [&] { fs::create_directory_symlink(dir.path(), temp); }, true},
        {"a file", [&] { dir.write("game/.temp", "x"); }, true},
        {"a fifo", [&] { ::mkfifo(temp.c_str(), 0666); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path, so each starts by clearing what the last one left. For a link
        // this removes the link itself, not the directory it names.
        fs::remove_all(temp);
        c.before();
        EXPECT_EQ(makePrivateDirectory(temp), c.made);
        struct stat st {};
        // A link is not followed here, so one left in place would fail the directory check even
        // though it names a directory.
        ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_TRUE(fs::exists(dir.path() + "/game")) << "what the link named is left alone";
    if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root to be made";
    fs::remove_all(temp);
    fs::create_directory(temp);
    // Root may enter and change a directory of any owner, so the kernel would not refuse this one.
    // The EACCES expected below has to come from a check of the owner.
    ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
    try {
        makePrivateDirectory(temp);
        ADD_FAILURE() << "another user's directory was taken";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.errorNumber(), EACCES);
    }
}

// Holds one target, game/engine.exe, that the fake file system reports as in use. A test calls
// play first with the system to imitate, because that installs the fakes and fills loc_ and
// aside_.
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

    // Members are destroyed in reverse order: the scoped replacements end before the fakes they
    // were given, and the directory goes last.
    test::TempDir dir_;
    test::FakePlatform platform_;
    test::FakeFileSystem files_;
    std::optional<ScopedPlatform> scopedPlatform_;
    std::optional<ScopedFileSystem> scopedFs_;
    std::string loc_, aside_;
};

// The file in use gets a fresh temporary name in the aside directory, which frees its own name for
// the replacement. Its old content must survive there unchanged.
TEST_F(FileInUse, OnWindowsIsMovedAsideForItsReplacement) {
    play("win32");
    std::string fresh = dir_.write("tmp/pkv-download", "new engine");
    moveFile(fresh, loc_, aside_);
    EXPECT_EQ(test::readFile(loc_), "new engine");
    auto moved = entriesOf(aside_);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(std::regex_match(moved[0], std::regex("pkv-[a-z0-9_]{8}")));
    EXPECT_EQ(test::readFile(aside_ + "/" + moved[0]), "old engine");
}

// The same failure is an error here even though an aside directory is given: the old file keeps
// its name and content, and nothing is put aside.
TEST_F(FileInUse, ElsewhereAFailedReplacementPropagates) {
    play("linux");
    std::string fresh = dir_.write("tmp/pkv-download", "new engine");
    EXPECT_THROW(moveFile(fresh, loc_, aside_), FileSystemError);
    EXPECT_EQ(test::readFile(loc_), "old engine");
    EXPECT_TRUE(entriesOf(aside_).empty());
}

TEST_F(FileInUse, OnWindowsIsReadFromItsNewNameWhenItCannotBeOpenedForWriting) {
    play("win32");
    // The content returned is the old one although the file has already left its name: it is moved
    // aside first and read from there.
    EXPECT_EQ(readForReplacement(loc_, aside_), "old engine");
    EXPECT_FALSE(fs::exists(loc_)) << "the place is free for the patched content";
    EXPECT_EQ(entriesOf(aside_).size(), 1u);
}

TEST_F(FileInUse, ElsewhereFailingToOpenItForWritingPropagates) {
    play("linux");
    EXPECT_THROW(readForReplacement(loc_, aside_), FileSystemError);
    EXPECT_TRUE(fs::exists(loc_));
}

// Only a regular file is opened for its content: never what a link names, and nothing else that a name
// can hold. A fifo must not hold the opening up, and an entry swapped in after the look is refused too.
TEST(RegularFile, IsTheOnlyKindOfEntryEverOpenedForItsContent) {
    test::TempDir dir;
    const std::string outside = dir.write("outside/content", "outside content");
    fs::create_directories(dir.path() + "/outside/dir");
    fs::create_directories(dir.path() + "/game");
    auto at = [&](const char* name) { return dir.path() + "/game/" + name; };
    test::writeFile(at("regular"), "game content");
    fs::create_symlink(outside, at("link"));
    fs::create_symlink("regular", at("link inside"));
    // The entry itself is judged, so a link whose target is missing still counts as a link and not
    // as nothing.
    fs::create_symlink(dir.path() + "/missing", at("dangling"));
    fs::create_symlink(dir.path() + "/outside/dir", at("directory link"));
    fs::create_directories(at("directory"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // Making a device node needs privileges the test may not have. The outcome is remembered so
    // that only this case is left out, not the whole test.
    const bool device = ::mknod(at("device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;  // /dev/null
    struct Case {
        const char* name;
        EntryKind kind;
    } cases[] = {
        {"regular", EntryKind::Regular}, {"link", EntryKind::Link},           {"link inside", EntryKind::Link},
        {"dangling", EntryKind::Link},   {"directory link", EntryKind::Link}, {"directory", EntryKind::Directory},
        {"fifo", EntryKind::Other},      {"device", EntryKind::Other},        {"nothing", EntryKind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "device" && !device) continue;  // no right to make device nodes here
        const std::string path = at(c.name);
        const bool regular = c.kind == EntryKind::Regular;
        EXPECT_EQ(fileSystem().entryKind(path), c.kind);
        auto opened = fileSystem().openRegularFile(path);
        ASSERT_EQ(opened.has_value(), regular);
        if (regular) {
            char buffer[64];
            // The array is passed as a pointer and read fills it before the string is built, so
            // the string holds just the 12 bytes that read reports.
            EXPECT_EQ(std::string(buffer, opened->read(buffer, sizeof buffer)), "game content");
        }
        // Opened without the look first, as after a swap: refused by what was opened.
        EXPECT_EQ(RawFile::openRegular(path, RawFile::Access::Read).has_value(), regular);
        // Both kinds of access are tried because the kernel treats them differently: a plain open
        // of a fifo for reading waits for a writer, and a directory opens for reading but not for
        // writing. The answer must be no value either way.
        EXPECT_EQ(RawFile::openRegular(path, RawFile::Access::ReadWrite).has_value(), regular);
        if (regular) continue;
        // The missing entry comes this way too. An update needs a regular file that exists, so
        // absence throws the same error as a link or a fifo, while readRegularFile answers both
        // with no value.
        EXPECT_THROW(fileSystem().openForUpdate(path), NotRegularFileError);
        EXPECT_EQ(readRegularFile(path), std::nullopt);
        // Not moved aside to be read either, where Windows would move a file it cannot open.
        for (const char* os : {"linux", "win32"}) {
            // The fake lives for one turn of the loop, so the platform is put back before the next
            // system is played.
            test::FakePlatform played;
            played.os = os;
            ScopedPlatform scoped(played);
            const std::string aside = dir.path() + "/aside";
            fs::create_directories(aside);
            EXPECT_THROW(readForReplacement(path, aside), NotRegularFileError) << os;
            EXPECT_EQ(fileSystem().entryKind(path), c.kind) << os;
            EXPECT_TRUE(entriesOf(aside).empty()) << os;
        }
    }
    EXPECT_EQ(test::readFile(outside), "outside content");
    EXPECT_EQ(readRegularFile(at("regular")), "game content");
}

// Every whole file the launcher and its tools read comes through one reader, whose failure names the
// path and the system's reason; a missing file is no value to readFileBytes and ENOENT to readWholeFile.
TEST(WholeFile, IsReadThroughALinkAndAFailureNamesThePathAndTheReason) {
    test::TempDir dir;
    const char head[] = "bytes\0with a NUL\r\n";
    // Taking one from the size drops the closing NUL but keeps the one inside: 18 bytes, then
    // 300000 more. A reader that stops at a NUL, changes line ends or fills a single small buffer
    // would return something else.
    const std::string content = std::string(head, sizeof head - 1) + std::string(300000, 'x');
    const std::string file = dir.write("Jürgen's file #1", content);
    fs::create_symlink(file, dir.file("link"));
    EXPECT_EQ(readWholeFile(dir.file("link")), content);
    EXPECT_EQ(readFileBytes(file), content);

    struct Case {
        std::string path;
        int error;
        const char* reason;
    } cases[] = {
        {dir.file("missing"), ENOENT, "No such file or directory"},
        {dir.file("Jürgen's file #1") + "/below", ENOTDIR, "Not a directory"},
        {dir.path(), EISDIR, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            readWholeFile(c.path);
            ADD_FAILURE() << "read";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.errorNumber(), c.error);
            EXPECT_EQ(e.path(), c.path);
            // Linux opens a directory for reading and refuses only the read, so EISDIR is reported
            // as a failure to read. The other two cases already fail at the open.
            EXPECT_EQ(std::string(e.what()),
                      (c.error == EISDIR ? "Cannot read " : "Cannot open ") + c.path + ": " + c.reason);
        }
        if (c.error == EISDIR) {
            EXPECT_THROW(readFileBytes(c.path), FileSystemError) << "only a missing file is no value";
        } else {
            // ENOTDIR counts as missing as well as ENOENT, since nothing can exist below a plain
            // file.
            EXPECT_EQ(readFileBytes(c.path), std::nullopt);
        }
    }
}

// On Windows only a name surrogate is a link; a cloud-file placeholder or a deduplicated file holds the
// file's own data and is read like any file (else it would be downloaded again on every run).
TEST(RegularFile, OnlyANameSurrogateReparsePointIsALink) {
    struct Case {
        const char* kind;
        std::uint32_t tag;
        bool link;
    };
    for (const Case& c :
         {Case{"symbolic link", 0xA000000CU, true}, Case{"junction or mount point", 0xA0000003U, true},
          Case{"cloud-file placeholder", 0x9000101AU, false}, Case{"deduplicated file", 0x80000013U, false},
          Case{"app execution alias", 0x8000001BU, false}}) {
        // Windows marks a name surrogate with the bit 0x20000000 of the tag. It is set in
        // 0xA000000C and 0xA0000003, but not in 0x9000101A, 0x80000013 or 0x8000001B.
        EXPECT_EQ(reparseTagIsLink(c.tag), c.link) << c.kind;
    }
}

// A link-like reparse point is never opened for its content; played through the seam.
TEST(RegularFile, AReparsePointIsNeverOpenedForItsContent) {
    test::TempDir dir;
    const std::string path = dir.write("game/engine.dll", "what the reparse point names");
    test::FakeFileSystem files;
    files.reparsePoints.insert(path);
    ScopedFileSystem scoped(files);
    // On disk this is an ordinary file, and only its entry in the fake makes it a link. The
    // refusals below therefore depend on asking the file system seam for the kind.
    EXPECT_EQ(fileSystem().entryKind(path), EntryKind::Link);
    EXPECT_FALSE(fileSystem().openRegularFile(path));
    EXPECT_THROW(fileSystem().openForUpdate(path), NotRegularFileError);
}

// Windows will not put a file in place of a link to a directory: the link goes, never what it names,
// and it is not moved aside into a temporary directory that is later removed with all it holds.
TEST(RegularFile, OnWindowsALinkToADirectoryIsRemovedForItsReplacement) {
    test::TempDir dir;
    const std::string kept = dir.write("outside/dir/kept", "not ours");
    fs::create_directories(dir.path() + "/game");
    fs::create_directories(dir.path() + "/aside");
    const std::string to = dir.path() + "/game/engine.dll";
    fs::create_symlink(dir.path() + "/outside/dir", to);
    test::FakePlatform played;
    played.os = "win32";
    ScopedPlatform scopedPlatform(played);
    test::FakeFileSystem files;
    // Linux lets a rename replace a link to a directory, so the fake has to refuse it for the
    // Windows branch to run at all.
    files.directoryLinksUnreplaceable = true;
    ScopedFileSystem scoped(files);
    moveFile(dir.write("tmp/download", "new engine"), to, dir.path() + "/aside");
    EXPECT_EQ(fileSystem().entryKind(to), EntryKind::Regular);
    EXPECT_EQ(test::readFile(to), "new engine");
    EXPECT_EQ(test::readFile(kept), "not ours");
    EXPECT_TRUE(entriesOf(dir.path() + "/aside").empty());
}

// Gives the permission bits along with setuid, setgid and sticky. A link is not followed. If the
// entry cannot be read, the test is marked as failed and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Names in the directory other than the ones given.
std::vector<std::string> othersIn(const std::string& dir, std::set<std::string> known) {
    std::vector<std::string> others;
    for (const auto& name : entriesOf(dir)) {
        // With data.bin known, a directory holding data.bin and a forgotten temporary gives only
        // the temporary, so an empty result means nothing was left behind.
        if (!known.count(name)) others.push_back(name);
    }
    return others;
}

TEST(ReplacementFile, IsPrivateBesideItsTargetUntilCommittedThenTakesTheTargetsMode) {
    test::TempDir dir;
    std::string target = dir.write("game/data.bin", "old");
    ::chmod(target.c_str(), 0640);
    {
        ReplacementFile next(target);
        EXPECT_TRUE(isReplacementFileName(fs::path(next.path()).filename().string())) << next.path();
        // The same directory normally means the same file system, which a rename needs in order to
        // put the new content in place in one step.
        EXPECT_EQ(fs::path(next.path()).parent_path(), fs::path(target).parent_path());
        EXPECT_EQ(modeOf(next.path()), 0600u);
        next.write("new", 3);
        EXPECT_EQ(test::readFile(target), "old") << "the target is untouched until the commit";
        next.commit();
    }
    EXPECT_EQ(test::readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0640u) << "a replaced file keeps its mode";
    EXPECT_EQ(othersIn(dir.path() + "/game", {"data.bin"}), std::vector<std::string>{});

    // A new file gets what the umask allows; an abandoned one leaves nothing.
    mode_t previous = ::umask(027);
    // There is no old mode to take over here, so the mode is 0666 less the umask: with 027 that
    // gives 0640.
    std::string fresh = dir.path() + "/game/fresh.bin";
    {
        ReplacementFile next(fresh);
        next.write("x", 1);
        next.commit();
    }
    { ReplacementFile abandoned(dir.path() + "/game/other.bin"); }
    ::umask(previous);
    // The umask is read once per process: 027 if this was the first new file, else the test's own.
    EXPECT_TRUE(modeOf(fresh) == 0640u || modeOf(fresh) == (0666u & ~previous)) << std::oct << modeOf(fresh);
    EXPECT_EQ(othersIn(dir.path() + "/game", {"data.bin", "fresh.bin"}), std::vector<std::string>{});
}

TEST(ReplacementFile, ReplacesALinkAtTheTargetAndNeverWritesThroughOne) {
    test::TempDir dir;
    std::string outside = dir.write("outside/secret", "not ours");
    fs::create_directories(dir.path() + "/game");
    std::string target = dir.path() + "/game/data.bin";
    fs::create_symlink(outside, target);
    {
        ReplacementFile next(target);
        next.write("new", 3);
        next.commit();
    }
    // Reading the target would follow a link, so the content alone could not show that the link
    // was replaced.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(test::readFile(target), "new");
    EXPECT_EQ(test::readFile(outside), "not ours");
}

TEST(ReplacementFile, ARefusedLinkStaysAndWhatItNamesIsNeverWrittenAndOwnerOnlyIsKeptWhateverTheOldMode) {
    test::TempDir dir;
    ReplaceOptions store;
    store.link = ReplaceOptions::Link::Refuse;
    store.mode = ReplaceOptions::Mode::OwnerOnly;
    std::string named = dir.write("elsewhere/users.xz", "old");
    std::string link = dir.path() + "/.users";
    fs::create_symlink(named, link);
    // A dangling link too: the file it names is not made.
    std::string dangling = dir.path() + "/.dangling";
    fs::create_symlink(dir.path() + "/elsewhere/new.xz", dangling);
    // Opening and writing succeed for both links and only the commit refuses. The private file
    // must then go when the object is destroyed at the end of each turn, which the listings after
    // the loop check.
    for (const std::string& target : {link, dangling}) {
        ReplacementFile next(target, store);
        next.write("new", 3);
        EXPECT_THROW(next.commit(), FileSystemError) << target;
        EXPECT_TRUE(fs::is_symlink(target));
    }
    EXPECT_EQ(test::readFile(named), "old");
    EXPECT_EQ(othersIn(dir.path() + "/elsewhere", {"users.xz"}), std::vector<std::string>{});
    EXPECT_EQ(othersIn(dir.path(), {"elsewhere", ".users", ".dangling"}), std::vector<std::string>{});

    std::string plain = dir.write("plain.xz", "old");
    ::chmod(plain.c_str(), 0644);
    ReplacementFile next(plain, store);
    next.write("new", 3);
    next.commit();
    EXPECT_EQ(test::readFile(plain), "new");
    // Without the owner-only option the old 0644 would be carried over, as a replaced file keeps
    // its mode by default.
    EXPECT_EQ(modeOf(plain), 0600u);
}

TEST(ReplacementFile, LeftoversOfStoppedRunsAreRemovedAndNothingElse) {
    test::TempDir dir;
    dir.write("game/a.bin", "a");
    // The only entry here that meets every condition: the prefix with its leading dot, exactly
    // eight characters after it, and a regular file. Each of the others breaks just one of them:
    // five characters, no dot, a directory, a link.
    dir.write("game/.pkv-new-abc_1234", "left by a killed run");
    dir.write("game/.pkv-new-short", "a game file");
    dir.write("game/pkv-new-abcd1234", "a game file");
    fs::create_directories(dir.path() + "/game/.pkv-new-dir12345");
    fs::create_symlink(dir.path() + "/game/a.bin", dir.path() + "/game/.pkv-new-link1234");
    removeReplacementLeftovers(dir.path() + "/game");
    auto left = entriesOf(dir.path() + "/game");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".pkv-new-dir12345", ".pkv-new-link1234", ".pkv-new-short", "a.bin",
                                              "pkv-new-abcd1234"}));
}

TEST(TempFile, StaleDownloadsOfStoppedRunsAreRemovedAndNothingElse) {
    test::TempDir dir;
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto oldFile = [&](const std::string& name) {
        dir.write(name, "left by a killed run");
        fs::last_write_time(dir.file(name), hourAgo);
    };
    oldFile("pkv-abc_1234");  // stale: removed
    // Nine characters after the prefix, capitals, and a different prefix: these three are old
    // enough to go, so their names alone must save them.
    oldFile("pkv-abc_12345");
    oldFile("pkv-ABCD1234");
    oldFile("other-12345678");
    dir.write("pkv-fresh123", "made an instant ago, perhaps not locked yet");
    fs::create_directories(dir.file("pkv-dir12345"));
    fs::last_write_time(dir.file("pkv-dir12345"), hourAgo);
    // The link is new but the file it names is an hour old, so a check that followed it would take
    // it for a stale download.
    fs::create_symlink(dir.file("other-12345678"), dir.file("pkv-link1234"));
    // Another user's fifo, and a link to it where a download was: opened, either would wait for a writer
    // for ever, and the run with it.
    const std::string fifo = dir.file("pkv-fifo1234");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    fs::create_symlink(fifo, dir.file("pkv-fifolink"));
    oldFile("pkv-others12");
    for (const char* name : {"pkv-fifo1234", "pkv-fifolink", "pkv-others12"}) {
        const std::string path = dir.file(name);
        // The flag ages the link itself. fs::last_write_time follows links and would set the time
        // of the fifo instead.
        struct timespec hourAgoSpec[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), hourAgoSpec, AT_SYMLINK_NOFOLLOW);
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << name;
        }
    }
    RawFile running = createTempFile(dir.path());  // a download under way
    running.writeAll("x", 1);
    const std::string runningName = fs::path(running.path()).filename().string();
    // Set after the write, since writing renews the time. With a matching name and an old time,
    // only the lock tells this file from a stale one.
    fs::last_write_time(running.path(), hourAgo);  // however long it waits for data, it holds its lock

    // The download must still be open at this point, because closing it would give up the lock
    // that keeps it.
    removeStaleTemporaries(dir.path());
    auto left = entriesOf(dir.path());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"other-12345678", "pkv-ABCD1234", "pkv-abc_12345", "pkv-dir12345", "pkv-fresh123",
                                      "pkv-link1234",   "pkv-fifo1234", "pkv-fifolink",  runningName};
    // Only root can make a file of another user; without it the stale file is ours, and goes.
    if (::geteuid() == 0) expected.push_back("pkv-others12");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// Whoever can open the lock file can take the lock and hold every update of the installation back.
TEST(InstallationLockFile, IsTheOwnersAloneAndNeverALinkOrAFifo) {
    test::TempDir dir;
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    const std::string fresh = dir.file(".pkv-patch.lock");
    {
        InstallationLock lock(fresh);
        EXPECT_TRUE(lock.tryLock());
    }
    EXPECT_EQ(modeOf(fresh), 0600u);
    const std::string older = dir.write("older/.pkv-patch.lock", "");
    ::chmod(older.c_str(), 0644);
    // The lock is not taken here: constructing the object is enough to narrow the mode from 0644
    // to 0600.
    InstallationLock{older};
    EXPECT_EQ(modeOf(older), 0600u) << "one an older launcher left readable by all";

    const std::string fifo = dir.file("fifo/.pkv-patch.lock");
    fs::create_directories(dir.file("fifo"));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_THROW(InstallationLock{fifo}, FileSystemError);
    fs::create_directories(dir.file("link"));
    // The link names a lock file that was accepted above, so the refusal can only be due to the
    // link.
    fs::create_symlink(fresh, dir.file("link/.pkv-patch.lock"));
    EXPECT_THROW(InstallationLock{dir.file("link/.pkv-patch.lock")}, FileSystemError);
}

// Makes direct renames fail as they do between two devices, so that moveFile has to copy. The flag
// is set in the constructor and so holds before a test body runs.
class MoveAcrossFileSystems : public ::testing::Test {
protected:
    MoveAcrossFileSystems() { files.renamesCrossDevices = true; }
    test::TempDir dir;
    test::FakeFileSystem files;
    ScopedFileSystem scoped{files};
};

TEST_F(MoveAcrossFileSystems, CopiesBesideTheTargetThenRenamesOverIt) {
    std::string from = dir.write("tmp/from", std::string(300000, 'x'));
    std::string to = dir.write("game/to", "previous");
    ::chmod(to.c_str(), 0604);
    moveFile(from, to);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(test::readFile(to), std::string(300000, 'x'));
    // A mode of 0604 is unlikely to come from a umask, so finding it again shows it was taken from
    // the replaced file.
    EXPECT_EQ(modeOf(to), 0604u);
    EXPECT_EQ(entriesOf(dir.path() + "/game"), std::vector<std::string>{"to"});
}

TEST_F(MoveAcrossFileSystems, ReplacesALinkAtTheTargetAndIgnoresOnePlantedBeside) {
    std::string outside = dir.write("outside/secret", "not ours");
    std::string from = dir.write("tmp/from", "new");
    fs::create_directories(dir.path() + "/game");
    std::string to = dir.path() + "/game/to";
    fs::create_symlink(outside, to);
    // A copy written to this fixed name would go through the link and overwrite the file outside,
    // which the last check would show.
    fs::create_symlink(outside, to + ".pkv-part");  // the name an earlier version used
    moveFile(from, to);
    EXPECT_FALSE(fs::is_symlink(to));
    EXPECT_EQ(test::readFile(to), "new");
    EXPECT_EQ(test::readFile(outside), "not ours");
}

TEST_F(MoveAcrossFileSystems, TwoMovesToOneTargetAtOnceBothComplete) {
    const std::string to = dir.path() + "/game/to";
    fs::create_directories(dir.path() + "/game");
    // Whether the two moves overlap depends on timing, so they are repeated to give a clash over
    // the target or the copy beside it more chances to appear.
    for (int round = 0; round < 20; ++round) {
        std::string a = dir.write("tmp/a", std::string(200000, 'a'));
        std::string b = dir.write("tmp/b", std::string(200000, 'b'));
        // An exception that leaves a thread's function ends the whole process. Each side stores
        // its own, and they are looked at only after the join, when the other thread no longer
        // writes.
        std::exception_ptr failures[2];
        std::thread first([&] {
            try {
                moveFile(a, to);
            } catch (...) {
                failures[0] = std::current_exception();
            }
        });
        // Caught here as well so that the join is reached: destroying a thread that was not joined
        // would end the process.
        try {
            moveFile(b, to);
        } catch (...) {
            failures[1] = std::current_exception();
        }
        first.join();
        EXPECT_FALSE(failures[0] || failures[1]) << "round " << round;
        std::string content = test::readFile(to);
        // Either move may come last, but the target must hold one whole source and never a mix of
        // the two.
        EXPECT_TRUE(content == std::string(200000, 'a') || content == std::string(200000, 'b'));
        EXPECT_EQ(entriesOf(dir.path() + "/game"), std::vector<std::string>{"to"});
    }
}

TEST(Directories, MadeWithParentsButNotThroughAPlainFile) {
    test::TempDir dir;
    makeDirectories(dir.path() + "/a/b/c");
    EXPECT_TRUE(isDirectory(dir.path() + "/a/b/c"));
    dir.write("plain", "x");
    EXPECT_THROW(makeDirectories(dir.path() + "/plain/sub"), FileSystemError);
    // Makes a single level and tells by its result whether the directory is new: true the first
    // time, false when it is already there. A missing parent is an error, unlike with
    // makeDirectories.
    EXPECT_TRUE(makeDirectory(dir.path() + "/one"));
    EXPECT_FALSE(makeDirectory(dir.path() + "/one"));
    EXPECT_THROW(makeDirectory(dir.path() + "/x/y"), FileSystemError) << "the parent is not created";
}

}  // namespace
}  // namespace pkv
