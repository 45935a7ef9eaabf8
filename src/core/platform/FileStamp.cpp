// SPDX-License-Identifier: Apache-2.0
#include "platform/FileStamp.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>

#include "platform/ReparsePoint.h"
#include "platform/WindowsText.h"
#else
#include <sys/stat.h>
#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>

#include <cstring>
#else
#include <sys/vfs.h>
#endif
#endif

namespace pkv {
namespace {

// Takes a stamp of a regular file (size, times and identity) and tells how finely its file system
// keeps timestamps. Windows answers both through a handle opened for attributes only, other
// systems through lstat and statfs. Times are nanoseconds since the Unix epoch. Failures do not
// throw: the stamp is then absent and the granularity is 1.
constexpr std::int64_t kTwoSeconds = 2'000'000'000;

#ifdef _WIN32
struct HandleCloser {
    void operator()(HANDLE handle) const {
        // unique_ptr skips null by itself; this covers the other value Windows uses for no handle.
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Opened for its attributes only, sharing everything, a link itself rather than what it names.
Handle openForAttributes(const std::string& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory as well.
    HANDLE handle =
        CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Turned into null so that callers can simply test the Handle.
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Widened before the shift, since a 32-bit value cannot be shifted by 32. High 1 and low 5 give
// 4294967301.
std::uint64_t joined(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// FILETIME counts 100 ns from 1601; 11644473600 s lie between then and the Unix epoch.
std::int64_t unixNanoseconds(const FILETIME& time) {
    const auto ticks = static_cast<std::int64_t>(joined(time.dwHighDateTime, time.dwLowDateTime));
    // The epoch itself gives 0, and 10000000 ticks later gives 1000000000 ns, one second.
    return (ticks - 116444736000000000LL) * 100;
}
#endif

}  // namespace

#ifdef _WIN32

std::optional<FileStamp> regularFileStamp(const std::string& path) {
    Handle handle = openForAttributes(path);
    if (!handle) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    constexpr DWORD notRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    // A reparse point that is not a link still counts as a regular file.
    if ((info.dwFileAttributes & notRegular) || reparsePointIsLink(handle.get())) return std::nullopt;
    FileStamp stamp;
    stamp.size = joined(info.nFileSizeHigh, info.nFileSizeLow);
    stamp.modifiedNs = unixNanoseconds(info.ftLastWriteTime);
    // The index is unique only within its volume, so the two identify a file together.
    stamp.fileId = joined(info.nFileIndexHigh, info.nFileIndexLow);
    stamp.volume = info.dwVolumeSerialNumber;
    return stamp;
}

std::int64_t timestampGranularityNs(const std::string& path) {
    Handle handle = openForAttributes(path);
    wchar_t name[MAX_PATH + 1] = {};
    if (!handle ||
        !GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
        return 1;
    }
    const std::wstring fileSystem = name;
    if (fileSystem == L"FAT" || fileSystem == L"FAT32" || fileSystem == L"exFAT") return kTwoSeconds;
    return 100;  // NTFS and ReFS keep FILETIME's 100 ns
}

#else

std::optional<FileStamp> regularFileStamp(const std::string& path) {
    struct stat info {};
    // lstat looks at a link itself, which is not a regular file and so gets no stamp.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
#ifdef __APPLE__
    const struct timespec& modified = info.st_mtimespec;
    const struct timespec& changed = info.st_ctimespec;
#else
    const struct timespec& modified = info.st_mtim;
    const struct timespec& changed = info.st_ctim;
#endif
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    // Widened before multiplying, so a narrower time type cannot overflow: 3 s and 5 ns give
    // 3000000005.
    stamp.modifiedNs = static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
    // The status change time also moves when a program sets the modification time back.
    stamp.changedNs = static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
    stamp.fileId = static_cast<std::uint64_t>(info.st_ino);
    stamp.volume = static_cast<std::uint64_t>(info.st_dev);
    return stamp;
}

std::int64_t timestampGranularityNs(const std::string& path) {
    struct statfs info {};
    // Unlike lstat above, statfs follows a link and describes the file system of what it points
    // to.
    if (statfs(path.c_str(), &info) != 0) return 1;
#ifdef __APPLE__
    if (std::strcmp(info.f_fstypename, "msdos") == 0 || std::strcmp(info.f_fstypename, "exfat") == 0) {
        return kTwoSeconds;
    }
#else
    constexpr long kFat = 0x4d44;         // MSDOS_SUPER_MAGIC: vfat and msdos
    constexpr long kExFat = 0x2011BAB0L;  // EXFAT_SUPER_MAGIC
    if (static_cast<long>(info.f_type) == kFat || static_cast<long>(info.f_type) == kExFat) return kTwoSeconds;
#endif
    return 1;
}

#endif

}  // namespace pkv
