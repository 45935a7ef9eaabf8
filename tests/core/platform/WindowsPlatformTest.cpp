// SPDX-License-Identifier: Apache-2.0
// The Windows side of the platform layer on a Windows system (run under wine on the build machine).
#include <windows.h>
#include <gtest/gtest.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "errors/Error.h"
#include "logging/LogDirectory.h"
#include "logging/Logger.h"
#include "platform/FileStamp.h"
#include "platform/FileSystem.h"
#include "platform/GameProcess.h"
#include "platform/InstallationLock.h"
#include "platform/Platform.h"
#include "platform/RawFile.h"
#include "platform/ThreadName.h"
#include "platform/WindowsProcess.h"
#include "platform/WindowsText.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;

// Runs the platform layer against a Windows system: paths, attributes, file stamps, replacement of
// files, locks, thread names, logs and the start of a game. Many tests write through the layer's
// UTF-8 functions and look at the result through wide calls or std::filesystem, so a name
// converted wrongly on the way shows up. The fixtures build on each other: one sets up an
// installation under a non-ASCII path, and a second adds a loaded library to it. Another starts a
// helper program that records what it was given.
const std::string kJuergen = "J\xc3\xbcrgen \xe2\x98\x83";  // "Jürgen ☃" in UTF-8
const std::wstring kJuergenWide = L"J\u00fcrgen \u2603";

// The helper programs and libraries are looked for beside the test executable, so the tests do not
// depend on the current directory.
std::string helper(const std::string& name) { return joinPath(platform().executableDirectory(), name); }

// For a path that does not exist the result is INVALID_FILE_ATTRIBUTES, which has every bit set. A
// set flag is therefore no proof that the entry exists.
DWORD attributes(const std::string& path) { return GetFileAttributesW(fs::u8path(path).wstring().c_str()); }

// Restores the current directory at the end of a test that changes it, as the game launch does.
class CurrentDirectory {
public:
    CurrentDirectory() : saved_(fs::current_path()) {}
    // Windows does not remove a directory that is a process's current one. An object of this class
    // must go before the temporary directory it guards, so declare it after that directory.
    ~CurrentDirectory() { fs::current_path(saved_); }
    // A copy would restore the directory a second time, at a moment of its own.
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    fs::path saved_;
};

TEST(WindowsPlatform, RealPlatformAnswersAsWindows) {
    const Platform& p = platform();
    EXPECT_EQ(p.osName(), "win32");
    EXPECT_EQ(p.nativeArchitecture(), "AMD64");
    std::string exeDir = p.executableDirectory();
    EXPECT_TRUE(isAbsolutePath(exeDir)) << exeDir;
    EXPECT_NE(exeDir.back(), '\\');
    EXPECT_TRUE(p.entryExists(joinPath(exeDir, "test_platform_wine.exe"))) << exeDir;
    EXPECT_FALSE(p.entryExists(joinPath(exeDir, "no-such-entry")));
    EXPECT_TRUE(isAbsolutePath(p.currentDirectory()));
    EXPECT_EQ(p.processId(), static_cast<long>(GetCurrentProcessId()));
    EXPECT_EQ(kPathSeparator, '\\');
}

// The process's affinity mask bounds the processors counted.
TEST(WindowsPlatform, ProcessAffinityBoundsTheProcessorCount) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    // Keeps the lowest set bit, which is a processor this process may use: for 0b1100, the
    // complement plus one ends in 0100, and the result is 0b0100.
    DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(platform().processorCount(), 1);
    // The mask belongs to the whole process, so it is put back for the tests that follow.
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
    EXPECT_GE(platform().processorCount(), 1);
}

TEST(WindowsPlatform, PlatformNameFollowsTheMarkerOnThisMachine) {
    test::TempDir base;
    test::FakePlatform p;  // the real OS and architecture; only the base directory is chosen
    p.env["PATCHER_BASE"] = base.path();
    BuildInfo build = BuildInfo::compiledIn();
    build.version = "1.5.9";
    Settings s(build, p);
    EXPECT_EQ(s.getPlatform(p), "win64");
    // The user agent is fixed when the settings are built, while getPlatform looks for the marker
    // at each call. After ".use_32bit" appears, the same object answers "win32" but keeps its
    // "win64" user agent, and new settings take up the change.
    EXPECT_EQ(s.UserAgent, "Brackenway/1.5.9 (win64)");
    base.write(".use_32bit", "");
    EXPECT_EQ(s.getPlatform(p), "win32");
    EXPECT_EQ(s.UserAgent, "Brackenway/1.5.9 (win64)");
    EXPECT_EQ(Settings(build, p).UserAgent, "Brackenway/1.5.9 (win32)");

    // A packaged build without PATCHER_BASE takes the executable's directory as its base.
    build.packaged = true;
    test::FakePlatform noVariables;
    EXPECT_EQ(Settings(build, noVariables).PatcherBaseDir, noVariables.executableDirectory());
}

TEST(WindowsPlatform, Utf8NamesReachTheSystemAsTheirCharacters) {
    test::TempDir base;
    std::string dir = joinPath(base.path(), kJuergen);
    makeDirectory(dir);
    EXPECT_TRUE(platform().entryExists(dir));
    // The wide name is looked up independently of the layer. If the UTF-8 bytes had been read in
    // the ANSI code page, the directory would exist under other characters.
    ASSERT_TRUE(fs::is_directory(fs::path(base.path()) / kJuergenWide));
    // False means that the directory was already there, which is no error.
    EXPECT_FALSE(makeDirectory(dir));

    std::string file = joinPath(dir, "x.txt");
    std::ofstream(fs::path(base.path()) / kJuergenWide / L"x.txt") << "x";
    // removeFile must refuse a directory. The file inside is removed next, which also shows that
    // the refused call left the content alone.
    EXPECT_NE(fileSystem().removeFile(dir), std::error_code());
    EXPECT_EQ(fileSystem().removeFile(file), std::error_code());
    EXPECT_FALSE(platform().entryExists(file));

    ASSERT_EQ(_wputenv_s(L"PKV_TEST_UTF8", kJuergenWide.c_str()), 0);
    EXPECT_EQ(platform().environment("PKV_TEST_UTF8"), kJuergen);
    EXPECT_EQ(platform().environment("PKV_TEST_ABSENT"), std::nullopt);

    // Declared after the temporary directory and so destroyed before it: the process leaves the
    // directory before it is removed.
    CurrentDirectory restore;
    ASSERT_TRUE(SetCurrentDirectoryW((fs::path(base.path()) / kJuergenWide).wstring().c_str()));
    EXPECT_EQ(platform().currentDirectory(), dir);
}

TEST(WindowsPlatform, TemporaryDirectoryHasADriveAndNoTrailingSeparator) {
    std::string temp = fileSystem().systemTempDirectory();
    ASSERT_FALSE(temp.empty());
    EXPECT_NE(temp.back(), '\\');
    EXPECT_TRUE(platform().entryExists(temp));
    EXPECT_EQ(driveOf(temp).size(), 2u) << temp;
    wchar_t raw[MAX_PATH + 1];
    // GetTempPathW ends its result with a backslash, so one is added to the layer's answer before
    // the two are compared.
    GetTempPathW(MAX_PATH + 1, raw);
    EXPECT_EQ(fs::path(raw).wstring(), fs::u8path(temp + "\\").wstring());
}

// The patcher's own file operations, exactly as it calls them, on an installation whose path holds
// letters outside the ANSI code page.
class PatcherFilesOnWindows : public ::testing::Test {
protected:
    PatcherFilesOnWindows() {
        // The path holds an umlaut, a character from beyond Latin-1 and spaces, so each test of
        // this fixture covers those as well.
        base_ = joinPath(joinPath(dir_.path(), kJuergen), "Pellwick Oskaval");
        makeDirectories(base_);
        tempDir_ = joinPath(base_, ".temp");
        makeDirectory(tempDir_);
    }
    // A finished download in the temporary directory, as the full download leaves it.
    std::string download(const std::string& content) {
        // The file is complete, synced and closed before its path is handed out, and it stays on
        // disk for moveFile to take. An open handle could stand in the way of the rename.
        RawFile temp = createTempFile(tempDir_);
        fileSystem().writeBytes(temp, content.data(), content.size());
        temp.setMode(modeForReplacing(temp.path()));
        temp.sync();
        temp.close();
        return temp.path();
    }
    static std::string readAll(const std::string& path) {
        RawFile file = RawFile::openRead(path);
        std::string out(static_cast<std::size_t>(file.length()), '\0');
        // Cut to the number of bytes read, so a short read does not leave zero bytes at the end.
        out.resize(file.read(out.data(), out.size()));
        return out;
    }
    std::vector<std::string> entries(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(pathFromUtf8(dir)))
            names.push_back(utf8FromPath(e.path().filename()));
        // Directory iteration has no promised order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir_;
    std::string base_, tempDir_;
};

TEST_F(PatcherFilesOnWindows, HiddenFlagIsSet) {
    // Not ".temp": wine shows every dot-named entry as hidden anyway.
    std::string dir = joinPath(base_, "temp");
    EXPECT_TRUE(makeDirectory(dir));
    // Checked before the call as well, so that the flag seen afterwards comes from setHidden.
    EXPECT_EQ(attributes(dir) & FILE_ATTRIBUTE_HIDDEN, 0u);
    fileSystem().setHidden(dir);
    EXPECT_NE(attributes(dir) & FILE_ATTRIBUTE_HIDDEN, 0u);
    // Also shows that the entry exists, which the flag alone does not.
    EXPECT_TRUE(isDirectory(dir));
}

// What the digest records compare: size, last-write time, file index and volume serial number, read
// through wide calls for a name outside ASCII.
TEST_F(PatcherFilesOnWindows, FileStampsTellFilesAndChangesApart) {
    const std::string a = joinPath(base_, kJuergen + ".bin"), b = joinPath(base_, "b.bin");
    // Both files get the same content and size, so the stamps must differ by file id.
    RawFile::createTruncate(a).writeAll("12345", 5);
    RawFile::createTruncate(b).writeAll("12345", 5);
    auto first = regularFileStamp(a), other = regularFileStamp(b);
    ASSERT_TRUE(first && other);
    EXPECT_EQ(first->size, 5u);
    // The change time is zero on Windows, so a rewrite must show in the other fields.
    EXPECT_EQ(first->changedNs, 0);
    EXPECT_NE(first->fileId, other->fileId);
    EXPECT_EQ(first->volume, other->volume);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A minute of tolerance allows for a slow machine, yet a wrong unit or a time counted from the
    // Windows epoch of 1601 would be far outside it.
    EXPECT_LT(std::llabs(first->modifiedNs - now), 60'000'000'000LL) << "Unix time in ns";
    EXPECT_EQ(regularFileStamp(a), first) << "reading the stamp changes nothing";

    // Sets the write time one hour back, 3,600,000,000,000 ns. The check below allows 2 s of
    // difference for the lost fraction.
    fs::last_write_time(pathFromUtf8(a), fs::last_write_time(pathFromUtf8(a)) - std::chrono::hours(1));
    auto older = regularFileStamp(a);
    ASSERT_TRUE(older);
    // (The C++ library's last_write_time may drop the fraction of a second.)
    EXPECT_LT(std::llabs(first->modifiedNs - older->modifiedNs - 3'600'000'000'000LL), 2'000'000'000LL);
    // Changing the time does not make it another file: the id stays.
    EXPECT_EQ(older->fileId, first->fileId);

    EXPECT_FALSE(regularFileStamp(base_)) << "a directory";
    EXPECT_FALSE(regularFileStamp(joinPath(base_, "missing")));
    EXPECT_GT(timestampGranularityNs(base_), 0);
}

TEST_F(PatcherFilesOnWindows, DownloadAndPatchAreWrittenReadAndRenamedIntoPlace) {
    const std::string target = joinPath(base_, "data \xc3\xa9t\xc3\xa9.pak");
    // moveFile takes the download away from the temporary directory, which is why that directory
    // is expected to be empty at the end.
    moveFile(download("version 1"), target, tempDir_);
    EXPECT_EQ(readAll(target), "version 1");
    EXPECT_EQ(readForReplacement(target, tempDir_), "version 1");
    {
        // The new content is written to a file of its own beside the target. The target changes at
        // commit, so readers see the old version or the new one, not a part.
        ReplacementFile next(target);
        EXPECT_TRUE(isReplacementFileName(utf8FromPath(pathFromUtf8(next.path()).filename())));
        next.write("version 2", 9);
        EXPECT_EQ(readAll(target), "version 1") << "untouched until the commit";
        next.commit(tempDir_);
    }
    EXPECT_EQ(readAll(target), "version 2");
    { ReplacementFile abandoned(target); }
    moveFile(download("version 3"), target, tempDir_);
    EXPECT_EQ(readAll(target), "version 3");
    // The exact list shows that the replacement destroyed without a commit left no file behind.
    EXPECT_EQ(entries(base_), (std::vector<std::string>{".temp", "data \xc3\xa9t\xc3\xa9.pak"}));
    EXPECT_TRUE(entries(tempDir_).empty());

    // Stands for a replacement that a stopped run left behind. The clean-up goes by the name, so
    // the game file and the temporary directory remain.
    RawFile left = RawFile::createNew(joinPath(base_, ".pkv-new-abcd1234"));
    left.close();
    removeReplacementLeftovers(base_);
    EXPECT_EQ(entries(base_), (std::vector<std::string>{".temp", "data \xc3\xa9t\xc3\xa9.pak"}));
}

// What the patcher reads a game file through: a regular file's content, through wide calls for a name
// outside ASCII; a directory (which Windows refuses to open as a file) and nothing at all are no regular
// files and are never read.
TEST_F(PatcherFilesOnWindows, OnlyARegularFileIsReadForItsContent) {
    const std::string file = joinPath(base_, kJuergen + ".pak"), directory = joinPath(base_, "data"),
                      missing = joinPath(base_, "missing.pak");
    RawFile::createTruncate(file).writeAll("content", 7);
    makeDirectory(directory);
    EXPECT_EQ(fileSystem().entryKind(file), EntryKind::Regular);
    EXPECT_EQ(readRegularFile(file), "content");
    EXPECT_EQ(readForReplacement(file, tempDir_), "content");
    EXPECT_EQ(fileSystem().entryKind(directory), EntryKind::Directory);
    EXPECT_EQ(fileSystem().entryKind(missing), EntryKind::None);
    for (const std::string& path : {directory, missing}) {
        // The ways to read differ in how they report this: readRegularFile and openRegular return
        // nothing, while openForUpdate and readForReplacement throw.
        EXPECT_EQ(readRegularFile(path), std::nullopt) << path;
        EXPECT_FALSE(RawFile::openRegular(path, RawFile::Access::Read)) << path;
        EXPECT_THROW(fileSystem().openForUpdate(path), NotRegularFileError) << path;
        EXPECT_THROW(readForReplacement(path, tempDir_), NotRegularFileError) << path;
    }
    // readForReplacement can move a file aside, so the directory must still be in its place after
    // the refusals.
    EXPECT_TRUE(isDirectory(directory));
    EXPECT_TRUE(entries(tempDir_).empty()) << "nothing was moved aside";
}

// A loaded library is a file in use: Windows will neither remove nor replace it, but lets it be renamed.
class FileInUseOnWindows : public PatcherFilesOnWindows {
protected:
    FileInUseOnWindows() {
        // The library is loaded from a copy inside the installation, so the file in use is one the
        // patcher would replace and the original helper stays untouched.
        library_ = joinPath(base_, "engine.dll");
        fs::copy_file(fs::u8path(helper("wine_dummy.dll")), pathFromUtf8(library_));
        loaded_ = LoadLibraryW(widen(library_).c_str());
    }
    // The derived destructor runs before the base members are destroyed, so the library is
    // released before the temporary directory with its file is removed.
    ~FileInUseOnWindows() override { FreeLibrary(loaded_); }
    std::string library_;
    HMODULE loaded_ = nullptr;
};

TEST_F(FileInUseOnWindows, IsMovedAsideForItsReplacement) {
    // A failed load would leave an ordinary file, and the test would pass without trying a file in
    // use.
    ASSERT_NE(loaded_, nullptr);
    const std::string original = readAll(library_);
    // The result is an error code, so true here means that the removal failed.
    EXPECT_TRUE(fileSystem().removeFile(library_)) << "the system refuses to remove it";
    moveFile(download("new"), library_, tempDir_);
    EXPECT_EQ(readAll(library_), "new");
    auto aside = entries(tempDir_);
    ASSERT_EQ(aside.size(), 1u) << "the old file went aside";
    EXPECT_TRUE(std::regex_match(aside[0], std::regex("pkv-[a-z0-9_]{8}")));
    // Compared inside EXPECT_TRUE so that a failure does not print the binary content of both
    // files.
    EXPECT_TRUE(readAll(joinPath(tempDir_, aside[0])) == original);
}

TEST_F(FileInUseOnWindows, ToBePatchedIsReadFromItsNewName) {
    ASSERT_NE(loaded_, nullptr);
    const std::string original = readAll(library_);
    EXPECT_TRUE(readForReplacement(library_, tempDir_) == original);
    // Reading a file in use moves it to the temporary directory first, so the commit below finds
    // no loaded file in its way.
    EXPECT_FALSE(platform().entryExists(library_)) << "the place is free for the patched content";
    ReplacementFile next(library_);
    next.write("patched", 7);
    next.commit(tempDir_);
    EXPECT_EQ(readAll(library_), "patched");
    // The one entry is the old library; the commit adds none of its own.
    EXPECT_EQ(entries(tempDir_).size(), 1u);
}

// A junction: a directory reparse point naming `target`, made as the system's own tools make one.
bool makeJunction(const std::string& at, const std::string& target) {
    if (!CreateDirectoryW(widen(at).c_str(), nullptr)) return false;
    // A directory can be opened as a handle only with the backup flag. The reparse flag opens the
    // entry itself instead of following it.
    HANDLE h = CreateFileW(widen(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + widen(target), print = widen(target);
    // The mount-point form of REPARSE_DATA_BUFFER: tag, data length, reserved, then the two names.
    std::vector<char> buffer(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
    // Writes 16-bit fields at byte offsets. For the target "C:\t" the substitute has 8 characters
    // and the print name 4, so the buffer takes 16 + (8 + 4 + 2) * 2 = 44 bytes.
    auto put16 = [&](std::size_t at16, std::size_t value) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(buffer.data() + at16, &v, 2);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // The data length leaves out the first 8 bytes: 36 for a buffer of 44.
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    // Name offsets count from byte 16, where the names begin, and lengths leave out the
    // terminators. With 8 characters in the substitute, the print name starts at (8 + 1) * 2 = 18.
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const bool made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr);
    // Closed before returning, since the handle was opened without sharing and would keep others
    // from opening the junction.
    CloseHandle(h);
    return made;
}

// Under wine, which makes no reparse point itself: a link made by the host system (wine starts a host
// program given by its path), which wine shows as a directory reparse point.
bool hostLink(const std::string& target, const std::string& at) {
    using UnixName = char*(__cdecl*)(const wchar_t*);
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    // Windows itself does not export this function, so there the helper gives up and the junction
    // has to serve.
    if (!unixName) return false;
    char* t = unixName(widen(target).c_str());
    // The link does not exist yet, so the parent directory is translated and the last part of the
    // name is appended to it.
    char* parent = unixName(widen(parentDirectory(at)).c_str());
    if (!t || !parent) return false;
    std::wstring command = L"/bin/ln -s \"" + widen(t) + L"\" \"" +
                           widen(std::string(parent) + "/" + at.substr(at.find_last_of("\\/") + 1)) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(L"/bin/ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Wine cannot wait for a host process: the link is there when it is seen.
    for (int i = 0; i < 1000; ++i) {
        // Up to 1000 looks 10 ms apart, so at least about 10 s pass before the link is given up.
        if (GetFileAttributesW(widen(at).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(10);
    }
    return false;
}

// The patcher removes its ".temp" when it is released; a junction or a link that another user put in it
// goes, and the folder it names keeps everything.
TEST_F(PatcherFilesOnWindows, RemovingTheTemporaryFolderNeverFollowsAJunctionOrLinkInIt) {
    const std::string outside = joinPath(base_, "outside"), temp = joinPath(base_, ".temp");
    makeDirectory(outside);
    RawFile::createTruncate(joinPath(outside, "keep.txt")).writeAll("kept", 4);
    makeDirectory(temp);
    RawFile::createTruncate(joinPath(temp, "pkv-abcdefgh")).writeAll("part", 4);
    // Wine (8.0) makes no junction and cannot remove a host system's link: each is tried for what can be.
    const bool junction = makeJunction(joinPath(temp, "junction"), outside);
    // hostLink comes first in the condition because the other order would skip it whenever the
    // junction was made.
    ASSERT_TRUE(hostLink(outside, joinPath(temp, "link")) || junction);
    // Reads the outside file through the link before the removal. Without this, a link that leads
    // nowhere would make the test pass without proving anything.
    ASSERT_EQ(readRegularFile(joinPath(temp, junction ? "junction\\keep.txt" : "link\\keep.txt")), "kept");
    removeTreeQuietly(temp);
    EXPECT_EQ(fileSystem().entryKind(joinPath(temp, "pkv-abcdefgh")), EntryKind::None);
    // If the host link is all there is, wine cannot remove it and the folder stays, so its removal
    // is checked with a junction only.
    if (junction) {
        EXPECT_EQ(fileSystem().entryKind(temp), EntryKind::None);
    }
    EXPECT_EQ(readRegularFile(joinPath(outside, "keep.txt")), "kept");
}

TEST_F(PatcherFilesOnWindows, InstallationLockIsHeldByOneAtATime) {
    const std::string path = joinPath(base_, ".pkv-patch.lock");
    // Held by pointer so that the lock can be released in the middle of the test by destroying its
    // owner.
    auto first = std::make_unique<InstallationLock>(path);
    first->lock();
    InstallationLock second(path);
    // Both locks belong to this process, so the refusal must hold between two objects and not just
    // between processes.
    EXPECT_FALSE(second.tryLock());
    first.reset();
    EXPECT_TRUE(second.tryLock());
}

TEST(WindowsPlatform, ThreadNameReachesTheSystemWhereItKeepsOne) {
    // The name is set on a thread of its own, so the one that runs the tests keeps its name.
    std::thread([] {
        setCurrentThreadName("Launcher-Thread");
        EXPECT_EQ(currentThreadName(), "Launcher-Thread");
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        // Looked up at run time, because linking to it directly would keep the test from starting
        // on a system without it.
        auto proc =
            reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription"));
        if (!proc) return;  // a system older than Windows 10
        wchar_t* description = nullptr;
        ASSERT_TRUE(SUCCEEDED(reinterpret_cast<GetDescription>(proc)(GetCurrentThread(), &description)));
        EXPECT_EQ(std::wstring(description), L"Launcher-Thread");
        // The system allocates the description, and the caller has to free it with LocalFree.
        LocalFree(description);
    }).join();
}

TEST(WindowsPlatform, RunLogOpensUnderANonAsciiBaseAndItsLinesCarryTheUtcOffsetInDigits) {
    test::TempDir base;
    EXPECT_THROW(ensureLogDirectory(joinPath(base.path(), kJuergen)), FileSystemError);  // the base must exist
    makeDirectory(joinPath(base.path(), kJuergen));
    std::string dir = ensureLogDirectory(joinPath(base.path(), kJuergen));
    fs::path wideDir = fs::path(base.path()) / kJuergenWide / "logs_launcher";
    for (int i = 0; i < 20; ++i) {
        fs::path old = wideDir / (L"old \u00e9" + std::to_wstring(i) + L".log");
        std::ofstream(old) << "x";
        // File i is dated 100 - i hours back, so number 0 is the oldest and number 19 the newest.
        fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    pruneLogDirectory(dir);
    std::vector<std::wstring> kept;
    for (const auto& entry : fs::directory_iterator(wideDir)) kept.push_back(entry.path().filename().wstring());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 15u);
    // Names sort as text, so of the kept 5 to 19 the first is "10", not "5".
    EXPECT_EQ(kept.front(), L"old \u00e910.log");  // the five oldest (0 to 4) are gone
    std::string name = runLogFileName(std::chrono::system_clock::now(), 4242);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{6}_\d{6}_4242\.log)"))) << name;
    LogSink::openFile(joinPath(dir, name));
    Logger::root().info("Starting v1.5.9");
    // Closing the sink finishes the file before it is read back.
    LogSink::close();
    // Opened as binary so that the line end is seen as the two bytes written; text mode would turn
    // it into a single newline.
    std::ifstream in(fs::path(base.path()) / kJuergenWide / "logs_launcher" / name, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4},\d{1,3} root INFO Starting v1\.5\.9\r\n)")))
        << text;
}

// The game launch's process facility, as the worker uses it.
class WindowsGameProcess : public ::testing::Test {
protected:
    test::TempDir base;
    // The members are initialized in the order they are declared, so base must stay above the two
    // paths made from it.
    std::string gameDir = joinPath(base.path(), kJuergen);
    std::string record = joinPath(base.path(), "record.txt");

    void SetUp() override {
        makeDirectory(gameDir);
        // The helper program takes the game's file name, so the launch runs through the name that
        // gameExecutable gives.
        fs::copy_file(helper("wine_child.exe"), fs::u8path(joinPath(gameDir, "PKVEngine64.exe")));
    }

    GameStart game(const Environment& extra) const {
        GameStart g;
        g.executable = gameExecutable("win32", "win64");
        g.workingDirectory = gameDir;
        // The child starts from the current environment, and the extras are set last so that a
        // case can override what was inherited.
        g.environment = processStarter().currentEnvironment();
        setVariable(g.environment, "PKV_TEST_RECORD", record);
        for (const auto& [name, value] : extra) setVariable(g.environment, name, value);
        g.creationFlags = kCreateNoWindow;
        return g;
    }

    static std::int64_t waitForExit(GameProcess& process) {
        for (int i = 0; i < 400; ++i) {
            // Tests whether a code is there, not its value, so an exit code of 0 also ends the
            // wait. The loop sleeps 400 times 50 ms, about 20 s.
            if (auto code = process.exitCode()) return *code;
            Sleep(50);
        }
        ADD_FAILURE() << "the process did not end within 20 s";
        return -1;
    }

    std::map<std::string, std::string> recorded() const {
        std::map<std::string, std::string> values;
        std::istringstream in(test::TempDir::read(record));
        for (std::string line; std::getline(in, line);) {
            // Splits at the first "=", so a value may hold more of them: "PKV_PLAYCOOKIE=cöokie=1"
            // gives the value "cöokie=1".
            auto eq = line.find('=');
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }
};

TEST_F(WindowsGameProcess, GameRunsInItsDirectoryWithItsEnvironmentAndAnUnsignedExitCode) {
    CurrentDirectory restore;
    processStarter().changeDirectory(gameDir);  // as the launch does first
    EXPECT_EQ(platform().currentDirectory(), gameDir);
    struct Case {
        Environment extra;
        // Wide enough for an unsigned 32-bit code: 0xC0000005 is 3221225477, which a signed 32-bit
        // type would turn into -1073741819.
        std::int64_t exitCode;
        std::string persist;
    };
    for (const Case& c : std::vector<Case>{
             {{{"PKV_PLAYCOOKIE", "c\xc3\xb6okie=1"},
               {"PKV_GAMESERVER", "127.0.0.1:7000"},
               {"PKV_TEST_EXIT", "0xC0000005"}},
              3221225477,
              "<absent>"},
             {{{"PKV_PLAYCOOKIE", "NoCookieGiven"},
               {"PKV_GAMESERVER", "NoServerGiven"},
               {"PKV_PERSISTCOOKIE", "1"},
               {"PKV_TEST_EXIT", "19"}},
              19,
              "1"},
         }) {
        // Removes the record of the case before, so that a child that writes nothing cannot pass
        // with old values.
        fs::remove(fs::u8path(record));
        auto process = processStarter().start(game(c.extra));
        EXPECT_EQ(waitForExit(*process), c.exitCode);
        auto values = recorded();
        EXPECT_EQ(values["cwd"], gameDir);
        // Relies on the order of the rows: the cookie is the first extra variable and the server
        // the second.
        EXPECT_EQ(values["PKV_PLAYCOOKIE"], c.extra[0].second);
        EXPECT_EQ(values["PKV_GAMESERVER"], c.extra[1].second);
        EXPECT_EQ(values["PKV_PERSISTCOOKIE"], c.persist);
        EXPECT_EQ(values["console"], "no");
    }
}

TEST_F(WindowsGameProcess, RunningGameHasNoExitCodeYetAndAMissingOneCannotStart) {
    CurrentDirectory restore;
    processStarter().changeDirectory(gameDir);
    auto process = processStarter().start(game({{"PKV_TEST_SLEEP", "1500"}, {"PKV_TEST_EXIT", "259"}}));
    // The child sleeps for 1.5 s, which leaves time to see it still running.
    EXPECT_EQ(process->exitCode(), std::nullopt);
    EXPECT_EQ(waitForExit(*process), 259);  // the value Windows also uses for "still active"

    GameStart missing = game({});
    missing.executable = gameExecutable("win32", "win32");  // ./PKVEngine is not there
    // A program that is missing is reported when it is started, as an exception, and not later
    // through an exit code.
    EXPECT_THROW(processStarter().start(missing), FileSystemError);
    EXPECT_THROW(processStarter().changeDirectory(joinPath(base.path(), "missing")), FileSystemError);
}

}  // namespace
}  // namespace pkv
