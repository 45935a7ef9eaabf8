#include "platform/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>

#include "errors/Error.h"
#include "platform/Platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace pkv {
namespace {

namespace fs = std::filesystem;

const FileSystem& realFileSystem() {
    static const FileSystem instance;
    return instance;
}

std::atomic<const FileSystem*> current{nullptr};

[[noreturn]] void fail(const std::string& what, const std::string& path, std::error_code ec) {
    throw FileSystemError(what + " " + path + ": " + ec.message(), path, ec.value());
}

bool onWindows() {
    return platform().osName() == "win32";
}

std::string tempFilesDirectory(const std::string& directory) {
    return directory.empty() ? fileSystem().systemTempDirectory() : directory;
}

// A name in `directory` that no entry has yet.
std::string unusedNameIn(const std::string& directory) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = joinPath(directory, randomTempName());
        if (!platform().entryExists(candidate)) return candidate;
    }
    throw FileSystemError("No unused name left in " + directory, directory, EEXIST);
}

void moveAside(const std::string& path, const std::string& asideDirectory) {
    moveFile(path, unusedNameIn(tempFilesDirectory(asideDirectory)));
}

}  // namespace

std::string FileSystem::systemTempDirectory() const {
#ifdef _WIN32
    char buffer[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n > 0 && n < sizeof buffer) {
        std::string dir(buffer, n);
        if (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
        return dir;
    }
    return "C:\\Windows\\Temp";
#else
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        if (auto value = platform().environment(name); value && !value->empty()) return *value;
    }
    return "/tmp";
#endif
}

std::error_code FileSystem::removeFile(const std::string& path) const {
    std::error_code ec;
    if (isDirectory(path)) return std::make_error_code(std::errc::is_a_directory);
    fs::remove(fs::path(path), ec);
    return ec;
}

std::error_code FileSystem::renameEntry(const std::string& from, const std::string& to) const {
    std::error_code ec;
    fs::rename(fs::path(from), fs::path(to), ec);
    return ec;
}

RawFile FileSystem::openForUpdate(const std::string& path) const {
    return RawFile::openReadWrite(path);
}

void FileSystem::setHidden([[maybe_unused]] const std::string& path) const {
#ifdef _WIN32
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
#endif
}

const FileSystem& fileSystem() {
    const FileSystem* f = current.load(std::memory_order_acquire);
    return f ? *f : realFileSystem();
}

ScopedFileSystem::ScopedFileSystem(const FileSystem& replacement) : previous_(current.exchange(&replacement)) {}
ScopedFileSystem::~ScopedFileSystem() {
    current.store(previous_);
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

void makeDirectories(const std::string& path) {
    if (path.empty() || isDirectory(path)) return;
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    if (ec || !isDirectory(path)) {
        fail("Cannot create directory", path, ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
}

bool makeDirectoryIfMissing(const std::string& path) {
    std::error_code ec;
    if (fs::create_directory(fs::path(path), ec)) return true;
    if (!ec) return false;
    // create_directory reports an existing non-directory as an error; an existing name is left alone.
    if (platform().entryExists(path)) return false;
    fail("Cannot create directory", path, ec);
}

void removeTreeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove_all(fs::path(path), ec);
}

std::optional<std::string> patcherTempDirectory(const std::string& installBase) {
    if (!onWindows()) return std::nullopt;
    if (driveOf(installBase) == driveOf(fileSystem().systemTempDirectory())) return std::nullopt;
    return std::string(".temp");
}

std::string randomTempName() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string name = "pkv-";
    for (int i = 0; i < 8; ++i) name.push_back(kChars[pick(generator)]);
    return name;
}

RawFile createTempFile(const std::string& directory) {
    std::string dir = tempFilesDirectory(directory);
    for (int attempt = 0;; ++attempt) {
        try {
            return RawFile::createNew(joinPath(dir, randomTempName()));
        } catch (const FileSystemError& e) {
            if (e.errorNumber() != EEXIST || attempt >= 100) throw;
        }
    }
}

void moveFile(const std::string& from, const std::string& to) {
    std::error_code ec = fileSystem().renameEntry(from, to);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) fail("Cannot move " + from + " to", to, ec);
    // The copy goes beside the target and is renamed over it once whole, so a stop in mid-copy never
    // leaves a partial file under the target's name. The name is fixed: a copy left by a stop is
    // replaced by the next move to the same target.
    const std::string partial = to + ".pkv-part";
    fs::copy_file(fs::path(from), fs::path(partial), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(fs::path(partial), ignored);
        fail("Cannot copy " + from + " to", partial, ec);
    }
    if ((ec = fileSystem().renameEntry(partial, to))) {
        std::error_code ignored;
        fs::remove(fs::path(partial), ignored);
        fail("Cannot move " + partial + " to", to, ec);
    }
    if ((ec = fileSystem().removeFile(from))) fail("Cannot remove", from, ec);
}

void removeOrMoveAside(const std::string& path, const std::string& asideDirectory) {
    std::error_code ec = fileSystem().removeFile(path);
    if (!ec) return;
    if (!onWindows()) fail("Cannot remove", path, ec);
    moveAside(path, asideDirectory);
}

std::string readForReplacement(const std::string& path, const std::string& asideDirectory) {
    auto readAll = [](RawFile file) {
        std::string content;
        content.resize(static_cast<std::size_t>(file.length()));
        std::size_t got = 0;
        for (std::size_t n; got < content.size() && (n = file.read(content.data() + got, content.size() - got)) > 0;) {
            got += n;
        }
        content.resize(got);
        // A file that grew meanwhile: take the rest too.
        char tail[4096];
        for (std::size_t n; (n = file.read(tail, sizeof tail)) > 0;) content.append(tail, n);
        return content;
    };
    try {
        return readAll(fileSystem().openForUpdate(path));
    } catch (const FileSystemError&) {
        if (!onWindows()) throw;
    }
    std::string aside = unusedNameIn(tempFilesDirectory(asideDirectory));
    moveFile(path, aside);
    return readAll(RawFile::openRead(aside));
}

void writeWholeFile(const std::string& path, const std::vector<std::string_view>& pieces) {
    RawFile file = RawFile::createTruncate(path);
    for (auto piece : pieces) file.writeAll(piece.data(), piece.size());
    file.close();
}

}  // namespace pkv
