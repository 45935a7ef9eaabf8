// SPDX-License-Identifier: Apache-2.0
#include "platform/FileSystem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>

#include "errors/Error.h"
#include "platform/FileStamp.h"
#include "platform/Platform.h"
#include "platform/ReparsePoint.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/WindowsText.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <mutex>
#endif

namespace pkv {
namespace {

namespace fs = std::filesystem;

// Reads, creates, replaces, moves and removes files on POSIX systems and on Windows. New content
// takes one path: a ReplacementFile creates a file beside the target, collects the writes, and on
// commit sets the mode, flushes, closes and renames it over the target. Its rename goes through
// moveFile, or straight to renameEntry when links are refused; moveFile in turn copies through
// another ReplacementFile when source and target lie on different file systems. The virtual
// operations are reached through fileSystem(), which reads one process-wide pointer and falls back
// to the static instance here while that pointer is null. Writes must precede commit, and a file
// is closed before it is renamed or removed.
const FileSystem& realFileSystem() {
    static const FileSystem instance;
    return instance;
}

// Null means the real file system, so nothing has to be installed at start-up. The object pointed
// to is not owned.
std::atomic<const FileSystem*> currentFileSystem{nullptr};

// A temporary file this young may have been made an instant ago and not yet be locked by its maker.
constexpr std::chrono::seconds kTemporaryGrace{60};

// The exception's error number is the bare value of ec, so its category is lost: callers that
// compare it with an errno constant depend on a code that carries one.
[[noreturn]] void fail(const std::string& what, const std::string& path, std::error_code ec) {
    throw FileSystemError(what + " " + path + ": " + ec.message(), path, ec.value());
}

// Asked at run time and not by #ifdef, so the fallbacks in moveFile and readForReplacement can
// also run on another system while the platform object says it is Windows.
bool onWindows() { return platform().isWindows(); }

// Whether the entry at `path` itself (a link not followed) belongs to the process's user. Always true on
// Windows, where the directories the launcher makes are its user's.
bool ownedByThisUser([[maybe_unused]] const std::string& path) {
#ifdef _WIN32
    return true;
#else
    struct stat st {};
    // An entry that cannot be examined counts as someone else's, so removeStaleTemporaries leaves
    // it alone.
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
#endif
}

// find_last_of takes this as a set of characters, so on Windows whichever separator comes last in
// a path counts.
const char* pathSeparators() { return onWindows() ? "/\\" : "/"; }

std::string tempFilesDirectory(const std::string& directory) {
    return directory.empty() ? fileSystem().systemTempDirectory() : directory;
}

// A name in `directory` that no entry has yet.
std::string unusedNameIn(const std::string& directory) {
    // Eight characters out of 37 give about 3.5 trillion names, so a second try is rare; the limit
    // keeps the loop from running forever. Nothing is created here: the caller's move is what
    // takes the name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = joinPath(directory, randomTempName());
        if (!platform().entryExists(candidate)) return candidate;
    }
    throw FileSystemError("No unused name left in " + directory, directory, EEXIST);
}

// The inner move aims at a name that nothing holds, so if its rename fails it finds
// EntryKind::None there and does not come back to this function.
void moveAside(const std::string& path, const std::string& asideDirectory) {
    moveFile(path, unusedNameIn(tempFilesDirectory(asideDirectory)));
}

// The reported length is only a first guess that saves regrowing the string. With a length of 10
// and a file cut to 6 bytes meanwhile, the loop gets 6, then 0, and the result is trimmed to 6.
std::string readWhole(RawFile file) {
    std::string content;
    content.resize(static_cast<std::size_t>(file.length()));
    std::size_t got = 0;
    // One read may give fewer bytes than asked for, so reading goes on at the offset reached until
    // the buffer is full or a read gives 0.
    for (std::size_t n; got < content.size() && (n = file.read(content.data() + got, content.size() - got)) > 0;) {
        got += n;
    }
    content.resize(got);
    // A file that grew meanwhile: take the rest too.
    char tail[4096];
    for (std::size_t n; (n = file.read(tail, sizeof tail)) > 0;) content.append(tail, n);
    return content;
}

// Shared by createBeside, the umask probe and isReplacementFileName. After a change here,
// leftovers under the former prefix are no longer recognised by removeReplacementLeftovers.
constexpr std::string_view kReplacementPrefix = ".pkv-new-";
// isTempFileName spells out the same set as character ranges, so the two have to change together.
constexpr std::string_view kNameCharacters = "abcdefghijklmnopqrstuvwxyz0123456789_";

// The new file goes into the target's own directory, so that the final step can be a rename within
// one file system, which swaps the content in one step.
RawFile createBeside(const std::string& target, const ReplaceOptions& options) {
    const std::string dir = parentDirectory(target);
    const std::string targetName = target.substr(target.find_last_of(pathSeparators()) + 1);  // npos + 1 is 0
    for (int attempt = 0;; ++attempt) {
        try {
            // The name is made afresh on each attempt. A newName that keeps giving one existing
            // name therefore fails with EEXIST after 101 tries (attempts 0 to 100).
            return RawFile::createNew(joinPath(dir, options.newName
                                                        ? options.newName(targetName)
                                                        : std::string(kReplacementPrefix) + randomNameCharacters(8)));
        } catch (const FileSystemError& e) {
            // Only a name already taken is worth another try; a missing directory or a refused
            // permission would fail the same way again.
            if (e.errorNumber() != EEXIST || attempt >= 100) throw;
        }
    }
}

#ifndef _WIN32
// The umask cannot be read without setting it, which would race with other threads creating files:
// Linux reports it in /proc; elsewhere a file made and removed at once shows it.
unsigned int readUmask(const std::string& probeDirectory) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The value is octal: for "Umask:" followed by a tab and "0022", substr(6) leaves the tab
        // and the digits, stoul skips the tab, and base 8 gives 022.
        if (line.starts_with("Umask:")) return static_cast<unsigned int>(std::stoul(line.substr(6), nullptr, 8));
    }
    std::string probe = joinPath(probeDirectory, std::string(kReplacementPrefix) + randomNameCharacters(8));
    // Asks for all of 0666, so that every bit absent from the result was taken by the umask.
    // O_EXCL keeps an existing file from being opened, and later unlinked, as the probe.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return 022;
    struct stat st {};
    // Under umask 027 the probe gets mode 0640, and ~0640 & 0666 gives 026. The execute bit that
    // is lost makes no difference, because newFileMode masks 0666 with the result: 0640 either
    // way.
    unsigned int mask = ::fstat(fd, &st) == 0 ? (~st.st_mode & 0666) : 022;
    ::close(fd);
    ::unlink(probe.c_str());
    return mask;
}

// The umask is determined once per process, with the first caller's directory as the place for a
// probe; a umask changed later is not noticed. A mask of 022 gives 0644, one of 077 gives 0600.
unsigned int newFileMode(const std::string& probeDirectory) {
    static std::once_flag once;
    static unsigned int mode = 0644;
    std::call_once(once, [&] { mode = 0666 & ~readUmask(probeDirectory); });
    return mode;
}

#endif

unsigned int modeFor(const std::string& target, ReplaceOptions::Mode mode) {
    return mode == ReplaceOptions::Mode::OwnerOnly ? 0600u : modeForReplacing(target);
}

// A finished replacement made ready to take the target's name: its mode set, its bytes on disk, closed.
// Gives the name it has until then.
std::string closeForRename(RawFile& file, const std::string& target, ReplaceOptions::Mode mode) {
    // The order matters. The mode is taken from the target while the old file is still there; the
    // bytes are flushed before the rename, or a power loss could leave the target's name on
    // incomplete content; and the file is closed because Windows may refuse to rename an open one.
    file.setMode(modeFor(target, mode));
    file.sync();
    std::string path = file.path();
    file.close();
    return path;
}

}  // namespace

std::string FileSystem::systemTempDirectory() const {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    // Zero is a failure, and a result larger than the buffer is the size that would have been
    // needed, with nothing usable written. Both fall back to a fixed directory.
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    std::string dir = narrow(std::wstring(buffer, n));
    // Keep the separator of a bare drive root ("C:\").
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
#else
    // The first variable that is set and not empty wins, in this order. Whether the directory
    // exists is not checked here.
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        if (auto value = platform().environment(name); value && !value->empty()) return *value;
    }
    return "/tmp";
#endif
}

std::error_code FileSystem::removeFile(const std::string& path) const {
#ifdef _WIN32
    const std::wstring wide = widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // When the attributes cannot be read, control falls through to DeleteFileW, whose error then
    // tells the caller why.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!reparsePointIsLink(wide)) return std::make_error_code(std::errc::is_a_directory);
        // A link to a directory (a junction, a symbolic link) is removed as a directory entry; what it
        // names stays as it is.
        if (RemoveDirectoryW(wide.c_str())) return {};
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
    if (DeleteFileW(wide.c_str())) return {};
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
    struct stat st {};
    // fs::remove would delete an empty directory, so directories are turned away first. lstat sees
    // a link to a directory as a link, which may be removed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    std::error_code ec;
    // A name that is already gone is no error here: fs::remove gives false and leaves ec clear.
    fs::remove(pathFromUtf8(path), ec);
    return ec;
#endif
}

std::error_code FileSystem::renameEntry(const std::string& from, const std::string& to) const {
#ifdef _WIN32
    // Replaces a file (or a link) at `to`; no copy across drives, which the caller does itself.
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    DWORD err = GetLastError();
    // Translated so that moveFile can test for errc::cross_device_link on every system; POSIX's
    // EXDEV compares equal to it without help.
    if (err == ERROR_NOT_SAME_DEVICE) return std::make_error_code(std::errc::cross_device_link);
    return std::error_code(static_cast<int>(err), std::system_category());
#else
    std::error_code ec;
    fs::rename(pathFromUtf8(from), pathFromUtf8(to), ec);
    return ec;
#endif
}

EntryKind FileSystem::entryKind(const std::string& path) const {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return EntryKind::None;
        throw FileSystemError("Cannot examine " + path + ": " + windowsErrorText(err), path, EIO);
    }
    // Tested before the directory flag, because a junction carries both. A reparse point that is
    // not a link goes on to be judged by its other attributes.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparsePointIsLink(widen(path))) return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::Regular;
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Saved at once, as building the message below could change errno.
        const int err = errno;
        // ENOTDIR means that a parent in the path is itself no directory, so nothing can exist
        // under that name either.
        if (err == ENOENT || err == ENOTDIR) return EntryKind::None;
        fail("Cannot examine", path, std::error_code(err, std::generic_category()));
    }
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
#endif
}

std::optional<RawFile> FileSystem::openRegularFile(const std::string& path) const {
    // Looked at before it is opened: a device is never opened (opening one can act, a tape rewinds).
    if (entryKind(path) != EntryKind::Regular) return std::nullopt;
    return RawFile::openRegular(path, RawFile::Access::Read);
}

RawFile FileSystem::openForUpdate(const std::string& path) const {
    std::optional<RawFile> file;
    if (entryKind(path) == EntryKind::Regular) file = RawFile::openRegular(path, RawFile::Access::ReadWrite);
    // Covers a missing file, an entry of another kind, and a file for which openRegular gives no
    // value. Other failures to open leave openRegular as their own exceptions, a difference that
    // readForReplacement relies on.
    if (!file) throw NotRegularFileError(path);
    return std::move(*file);
}

void FileSystem::setHidden([[maybe_unused]] const std::string& path) const {
#ifdef _WIN32
    SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
#endif
}

void FileSystem::writeBytes(RawFile& file, const char* data, std::size_t size) const { file.writeAll(data, size); }

std::optional<std::uint64_t> FileSystem::freeBytes(const std::string& directory) const {
#ifdef _WIN32
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(pathFromUtf8(directory).c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
#else
    struct statvfs st {};
    if (::statvfs(directory.c_str(), &st) != 0) return std::nullopt;
    // f_bavail leaves out the blocks reserved for the superuser and counts in units of f_frsize.
    // The cast comes first so that the product is formed in 64 bits: 2,000,000 blocks of 4096
    // bytes are 8,192,000,000, more than 32 bits hold.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
#endif
}

std::string FileSystem::diskOf(const std::string& directory) const {
#ifdef _WIN32
    wchar_t volume[MAX_PATH + 1];
    if (!GetVolumePathNameW(pathFromUtf8(directory).c_str(), volume, MAX_PATH + 1)) return directory;
    return utf8FromPath(fs::path(volume));
#else
    std::error_code ec;
    // Links are resolved first, so that each parent_path() below is a real parent. With a file
    // system mounted at /home, /home/games/x climbs to /home and stops there, since / has another
    // device number; at the root, whose parent is itself, the climb ends too.
    fs::path at = fs::canonical(pathFromUtf8(directory), ec);
    struct stat st {};
    if (ec || ::stat(at.c_str(), &st) != 0) return directory;
    // Up the tree while the parent lies on the same device: the last one is the mount point.
    for (fs::path parent = at.parent_path(); parent != at; at = parent, parent = at.parent_path()) {
        struct stat up {};
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    }
    return utf8FromPath(at);
#endif
}

const FileSystem& fileSystem() {
    const FileSystem* f = currentFileSystem.load(std::memory_order_acquire);
    // Looked up on each call, so a replacement takes effect for the very next operation.
    return f ? *f : realFileSystem();
}

// Remembers what was installed before, so scopes can nest as long as they end in reverse order.
// Only the address is kept: the replacement must outlive this object.
ScopedFileSystem::ScopedFileSystem(const FileSystem& replacement)
    : previous_(currentFileSystem.exchange(&replacement)) {}
ScopedFileSystem::~ScopedFileSystem() { currentFileSystem.store(previous_); }

std::FILE* openFile(const std::string& path, const char* mode) {
#ifdef _WIN32
    // The letter N asks the C runtime for a handle that child processes do not inherit; "rb"
    // becomes "rbN".
    return _wfopen(widen(path).c_str(), widen(std::string(mode) + "N").c_str());
#else
    // The letter e sets close-on-exec as part of the open itself, leaving no moment in which
    // another thread could start a process that inherits the descriptor.
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

std::FILE* openForAppending(const std::string& path) {
#ifdef _WIN32
    // The kind is looked up before the open here, as the C runtime's open would follow a link.
    EntryKind kind = fileSystem().entryKind(path);
    if (kind != EntryKind::None && kind != EntryKind::Regular) {
        errno = kind == EntryKind::Link ? ELOOP : EINVAL;
        return nullptr;
    }
    return openFile(path, "ab");
#else
    // O_NOFOLLOW makes a link at the name fail with ELOOP, and O_NONBLOCK keeps the open from
    // waiting on a fifo. The second flag is dropped again once the file is known to be a regular
    // one.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Examines the descriptor and not the name, so the answer is about the very file that was
    // opened, whatever the name holds by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which could itself change errno.
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    std::FILE* f = ::fdopen(fd, "ab");
    // fdopen takes over the descriptor only when it succeeds; otherwise it still has to be closed
    // here.
    if (!f) ::close(fd);
    return f;
#endif
}

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    // Going through char8_t makes the path constructor read the bytes as UTF-8, whatever the
    // system's narrow encoding is.
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string parentDirectory(const std::string& path) {
    auto slash = path.find_last_of(pathSeparators());
    if (slash == std::string::npos) return ".";
    // The only separator is the leading one, so the parent is the root: "/a" gives "/", where
    // cutting at position 0 would give an empty string.
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    // Follows links, so a link to a directory counts as one. Any error reads as false.
    return fs::is_directory(pathFromUtf8(path), ec);
}

void makeDirectories(const std::string& path) {
    if (path.empty() || isDirectory(path)) return;
    std::error_code ec;
    fs::create_directories(pathFromUtf8(path), ec);
    // The result is checked as well as the error code, so a call that reports nothing yet leaves
    // no directory is still a failure; it is then reported as ENOTDIR.
    if (ec || !isDirectory(path)) {
        fail("Cannot create directory", path, ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
}

bool makeDirectory(const std::string& path) {
    std::error_code ec;
    if (fs::create_directory(pathFromUtf8(path), ec)) return true;
    // False without an error means that a directory of that name was already there.
    if (!ec) return false;
    // create_directory reports an existing non-directory as an error; an existing name is left alone.
    if (platform().entryExists(path)) return false;
    fail("Cannot create directory", path, ec);
}

#ifdef _WIN32
namespace {

// The entry at `path` and, for a directory, what it holds. A reparse point (a symbolic link, a junction,
// a mount point) is removed as the entry it is: std::filesystem::remove_all takes a junction for a
// directory and would empty the folder it names.
void removeEntryQuietly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Removed without looking inside, by the call that fits its kind: a link to a directory is
        // itself a directory entry and needs RemoveDirectoryW.
        if (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return;
        // The reparse point itself, opened as such and deleted when closed: what wine needs for a host
        // system's link, which it shows as one.
        HANDLE h = CreateFileW(
            path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return;
    }
    // Windows refuses to delete a read-only file, so the flag is cleared first and the others are
    // kept.
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!directory) {
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Every listing contains the directory itself and its parent; following them would
            // recurse without end and climb out of the tree.
            if (name != L"." && name != L"..") removeEntryQuietly(path + L"\\" + name);
        } while (FindNextFileW(listing, &found));
        // Closed before the directory is removed, because the open search handle could keep it in
        // place. RemoveDirectoryW works only on an empty directory, hence the contents first.
        FindClose(listing);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace
#endif

void removeTreeQuietly(const std::string& path) {
#ifdef _WIN32
    removeEntryQuietly(widen(path));
#else
    // libstdc++ looks at each entry without following it: a link is removed, never what it names.
    std::error_code ec;
    fs::remove_all(pathFromUtf8(path), ec);
#endif
}

std::string patcherTempDirectory(const std::string& installBase) {
    return joinPath(installBase, kPatcherTempDirectoryName);
}

bool makePrivateDirectory(const std::string& path) {
    const EntryKind kind = fileSystem().entryKind(path);
    if (kind != EntryKind::None && kind != EntryKind::Directory) {
        // A failure to clear the name is fatal: going on would leave something other than a
        // directory where the caller expects its own.
        if (auto ec = fileSystem().removeFile(path)) fail("Cannot remove", path, ec);
    }
#ifdef _WIN32
    return makeDirectory(path);
#else
    // The umask can only take bits away from 0700, so the new directory is at no moment open to
    // others.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) fail("Cannot create directory", path, std::error_code(errno, std::generic_category()));
    struct stat st {};
    // Examined anew without following links, since mkdir reports EEXIST for any kind of entry,
    // including one that appeared after the look above.
    if (::lstat(path.c_str(), &st) != 0) fail("Cannot examine", path, std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode)) fail("Cannot create directory", path, std::make_error_code(std::errc::file_exists));
    // Checked before the mode is touched: 0700 keeps others out only if the owner is this user.
    if (st.st_uid != ::geteuid()) {
        throw FileSystemError("The directory " + path + " belongs to another user", path, EACCES);
    }
    // The mask includes the set-id and sticky bits, so both 0755 and 01700 are brought to exactly
    // 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        fail("Cannot restrict", path, std::error_code(errno, std::generic_category()));
    }
    // Tells the caller that the directory existed already and may hold files from earlier.
    return false;
#endif
}

void removeDirectoryIfEmpty(const std::string& path) {
    std::error_code ec;
    if (fs::is_empty(pathFromUtf8(path), ec) && !ec) fs::remove(pathFromUtf8(path), ec);
}

std::string randomNameCharacters(int count) {
    // One generator per thread, seeded once, so threads need no lock to draw names.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Both ends are included, so the last index is the size minus one: 0 to 36 for the 37
    // characters.
    std::uniform_int_distribution<std::size_t> pick(0, kNameCharacters.size() - 1);
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(kNameCharacters[pick(generator)]);
    return out;
}

std::string randomTempName() { return "pkv-" + randomNameCharacters(8); }

RawFile createTempFile(const std::string& directory) {
    std::string dir = tempFilesDirectory(directory);
    for (int attempt = 0;; ++attempt) {
        try {
            RawFile file = RawFile::createNew(joinPath(dir, randomTempName()));
            (void)file.tryLockExclusive();  // marks it as in use for removeStaleTemporaries
            return file;
        } catch (const FileSystemError& e) {
            // Only a name already taken leads to another try, 101 in all; other errors go to the
            // caller at once.
            if (e.errorNumber() != EEXIST || attempt >= 100) throw;
        }
    }
}

bool isTempFileName(std::string_view name) {
    constexpr std::string_view prefix = "pkv-";
    // The length is tested first, so that the iterator arithmetic below stays inside the name. It
    // is 4 + 8 = 12 characters: "pkv-a1b2c3d4" passes, "pkv-A1b2c3d4" does not.
    return name.size() == prefix.size() + 8 && name.substr(0, prefix.size()) == prefix &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

void removeStaleTemporaries(const std::string& directory) {
    std::error_code ec;
    const std::string dir = tempFilesDirectory(directory);
    // The cut-off in the same unit and epoch as FileStamp::modifiedNs. In a run at 12:01:00 it
    // stands at 12:00:00, so a file written at 12:00:30 is kept for a later run.
    const std::int64_t youngestNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        (std::chrono::system_clock::now() - kTemporaryGrace).time_since_epoch())
                                        .count();
    for (fs::directory_iterator it(pathFromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8FromPath(it->path().filename());
        if (!isTempFileName(name)) continue;
        const std::string path = joinPath(dir, name);
        // The entry itself: what a link names is never looked at, a fifo or device never opened.
        const auto stamp = regularFileStamp(path);
        // These tests need no open, so a young file or one of another user is passed over without
        // being touched.
        if (!stamp || stamp->modifiedNs > youngestNs || !ownedByThisUser(path)) continue;
        try {
            auto file = RawFile::openRegular(path, RawFile::Access::Read);
            if (!file || !file->tryLockExclusive()) continue;  // swapped meanwhile, or a running download
            // The stamp covers the file's identity as well as its size and times, so a file put
            // under this name since the first look compares unequal and stays.
            if (regularFileStamp(path) != stamp) continue;
        } catch (const FileSystemError&) {
            // A file that cannot be opened or locked is skipped, and the sweep goes on with the
            // next.
            continue;
        }
        (void)fileSystem().removeFile(path);
    }
}

ReplacementFile::ReplacementFile(std::string target, ReplaceOptions options)
    : target_(std::move(target)), options_(std::move(options)), file_(createBeside(target_, options_)) {}

ReplacementFile::~ReplacementFile() {
    // After a commit the new file bears the target's name, and nothing is left to clean up.
    if (committed_) return;
    std::string path = file_.path();
    // An exception must not leave a destructor, so a failed close is dropped and the removal is
    // still tried. Closing comes first because Windows may not delete an open file.
    try {
        file_.close();
    } catch (const FileSystemError&) {
    }
    (void)fileSystem().removeFile(path);
}

void ReplacementFile::write(const char* data, std::size_t size) { fileSystem().writeBytes(file_, data, size); }

void ReplacementFile::commit(const std::string& asideDirectory) {
    if (options_.link == ReplaceOptions::Link::Replace) {
        putInPlace(file_, target_, options_.mode, asideDirectory);
        // Set only once the file is in place: if putInPlace throws, the destructor still removes
        // the new file.
        committed_ = true;
        if (options_.durableRename) syncDirectory(parentDirectory(target_));
        return;
    }
    // The rename replaces whatever is there by then and never writes through it; the look before it
    // keeps a link of the player's (or planted by another user) where it is, and says so.
    if (EntryKind kind = fileSystem().entryKind(target_); kind != EntryKind::None && kind != EntryKind::Regular) {
        // Refused before the new file is flushed and closed, with the target untouched; the
        // destructor then removes the new file.
        throw FileSystemError(target_ + (kind == EntryKind::Link ? " is a link" : " is not a regular file") +
                                  ": the launcher neither follows nor replaces it",
                              target_);
    }
    std::string path = closeForRename(file_, target_, options_.mode);
    // Calls renameEntry directly and not moveFile, because moveFile would on Windows remove a link
    // or move the old file aside.
    if (std::error_code ec = fileSystem().renameEntry(path, target_)) fail("Cannot replace", target_, ec);
    committed_ = true;
    syncDirectory(parentDirectory(target_));
}

void syncDirectory(const std::string& directory) { fileSystem().syncDirectory(directory); }

void FileSystem::syncDirectory([[maybe_unused]] const std::string& directory) const {
#ifndef _WIN32
    // Opening for reading is enough to flush a directory, and O_DIRECTORY makes anything else fail
    // to open.
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
#endif
}

void putInPlace(RawFile& file, const std::string& target, ReplaceOptions::Mode mode,
                const std::string& asideDirectory) {
    // The argument is evaluated before the call, so the file is flushed and closed by the time
    // moveFile renames it. The caller cannot write to it afterwards.
    moveFile(closeForRename(file, target, mode), target, asideDirectory);
}

bool isReplacementFileName(std::string_view name) {
    // The prefix has 9 characters, so a full name has exactly 17. A name made by
    // ReplaceOptions::newName matches only if it happens to have this form.
    if (name.size() != kReplacementPrefix.size() + 8 || !name.starts_with(kReplacementPrefix)) return false;
    return name.substr(kReplacementPrefix.size()).find_first_not_of(kNameCharacters) == std::string_view::npos;
}

void removeReplacementLeftovers(const std::string& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(pathFromUtf8(directory), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = utf8FromPath(it->path().filename());
        if (!isReplacementFileName(name)) continue;
        std::error_code kind;
        // symlink_status looks at the entry itself, so a link or directory that bears such a name
        // is left alone.
        if (it->symlink_status(kind).type() == fs::file_type::regular) {
            (void)fileSystem().removeFile(joinPath(directory, name));
        }
    }
}

void removeFilesExcept(const std::string& directory, const std::function<bool(std::string_view name)>& keep) {
    std::error_code ec;
    for (fs::directory_iterator it(pathFromUtf8(directory), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = utf8FromPath(it->path().filename());
        std::error_code kind;
        // keep is asked about every entry, directories and links included; the kind is looked at
        // only for names it refuses.
        if (!keep(name) && it->symlink_status(kind).type() == fs::file_type::regular) {
            (void)fileSystem().removeFile(joinPath(directory, name));
        }
    }
}

unsigned int modeForReplacing([[maybe_unused]] const std::string& target) {
#ifdef _WIN32
    return 0;
#else
    struct stat st {};
    // A link at the target is not a regular file, so the mode of what it names is not taken over;
    // the new file gets the default mode instead. An executable with 0755 stays 0755 when
    // replaced.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return newFileMode(parentDirectory(target));
#endif
}

void moveFile(const std::string& from, const std::string& to, const std::string& asideDirectory) {
    // The plain rename is tried first. A failure on Windows may be cured by clearing the target's
    // name and trying once more, a different file system leads to the copy below, and whatever
    // error remains is thrown.
    std::error_code ec = fileSystem().renameEntry(from, to);
    if (ec && ec != std::errc::cross_device_link && onWindows()) {
        switch (fileSystem().entryKind(to)) {
            case EntryKind::Link:
                // Windows will not put a file in place of a link to a directory. The link goes, never what
                // it names; it is not moved aside, where removing the temporary directory could reach
                // through it.
                if (!fileSystem().removeFile(to)) ec = fileSystem().renameEntry(from, to);
                break;
            case EntryKind::Regular:
            case EntryKind::Other:
                // Windows will not replace a file in use, but lets it be moved away.
                moveAside(to, asideDirectory);
                // The second result replaces the first, so success ends in the return below and a
                // new failure is the one reported.
                ec = fileSystem().renameEntry(from, to);
                break;
            // Nothing in the way explains the failure, or a directory is there, which is not to be
            // replaced: the first error stands.
            case EntryKind::None:
            case EntryKind::Directory: break;
        }
    }
    if (!ec) return;
    if (ec != std::errc::cross_device_link) fail("Cannot move " + from + " to", to, ec);
    {
        // The block's end destroys both objects before the source is removed. The commit moves a
        // file that lies in the target's own directory, so that inner move is a plain rename and
        // does not copy again.
        ReplacementFile copy(to);
        RawFile source = RawFile::openRead(from);
        std::string buffer(1 << 17, '\0');
        // Copied in pieces of 1 << 17 = 131072 bytes, so memory use does not grow with the file.
        for (std::size_t n; (n = source.read(buffer.data(), buffer.size())) > 0;) copy.write(buffer.data(), n);
        copy.commit(asideDirectory);
    }
    // Comes after the commit, which has flushed the copy, so an interruption leaves at least one
    // complete file. If only this removal fails, an exception is thrown although the new content
    // is already at the target.
    if ((ec = fileSystem().removeFile(from))) fail("Cannot remove", from, ec);
}

std::string readForReplacement(const std::string& path, const std::string& asideDirectory) {
    try {
        return readWhole(fileSystem().openForUpdate(path));
    } catch (const NotRegularFileError&) {
        // Handled ahead of the broader case, so that a link or directory is passed to the caller
        // and not moved aside as a busy file would be.
        throw;
    } catch (const FileSystemError&) {
        if (!onWindows()) throw;
    }
    std::string aside = unusedNameIn(tempFilesDirectory(asideDirectory));
    // The move frees the original name whatever the reading brings: if a later step throws, the
    // content is still under the new name.
    moveFile(path, aside);
    std::optional<RawFile> moved = fileSystem().openRegularFile(aside);
    // The moved entry is examined again, since the earlier attempt to open it gave no proof of
    // what it was.
    if (!moved) throw NotRegularFileError(aside);
    return readWhole(std::move(*moved));
}

std::optional<std::string> readRegularFile(const std::string& path) {
    std::optional<RawFile> file = fileSystem().openRegularFile(path);
    if (!file) return std::nullopt;
    return readWhole(std::move(*file));
}

std::string readWholeFile(const std::string& path) {
#ifdef _WIN32
    // Sharing all three kinds of access lets the open succeed while another process has the file
    // open for writing or deleting.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // Both ways of being absent become ENOENT, the number readFileBytes looks for; other
        // failures keep their Windows code.
        const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
        throw FileSystemError("Cannot open " + path + ": " + windowsErrorText(err), path,
                              missing ? ENOENT : static_cast<int>(err));
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
            // Read before CloseHandle, which could overwrite it.
            DWORD err = GetLastError();
            CloseHandle(h);
            throw FileSystemError("Cannot read " + path + ": " + windowsErrorText(err), path, static_cast<int>(err));
        }
        // A successful read of zero bytes marks the end of the file.
        if (got == 0) break;
        out.append(buffer, got);
    }
    CloseHandle(h);
    return out;
#else
    return readWhole(RawFile::openRead(path));
#endif
}

std::optional<std::string> readFileBytes(const std::string& path) {
    try {
        return readWholeFile(path);
    } catch (const FileSystemError& e) {
        // Only absence becomes an empty result. A file that exists but cannot be read still
        // throws, so the caller does not mistake it for a missing one.
        if (e.errorNumber() == ENOENT || e.errorNumber() == ENOTDIR) return std::nullopt;
        throw;
    }
}

}  // namespace pkv
