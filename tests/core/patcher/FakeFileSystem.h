// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors/Error.h"
#include "platform/FileSystem.h"

namespace pkv::test {

// The real file operations, except that chosen paths refuse removal, replacement or opening for writing
// (as Windows does for a file in use), chosen paths are reparse points, renames can be made to cross file
// systems or to refuse replacing a link to a directory (as Windows does), and the system's temporary
// directory and hidden-flag calls are the test's.
class FakeFileSystem : public FileSystem {
public:
    std::set<std::string> inUse;               // removal, replacement and opening for writing refused
    std::set<std::string> reparsePoints;       // links, whatever the entry on disk is
    bool renamesCrossDevices = false;          // a rename between two directories fails with cross_device_link
    bool directoryLinksUnreplaceable = false;  // a rename onto a link to a directory is refused
    std::optional<std::string> systemTemp;
    std::map<std::string, std::uint64_t> freeSpace;  // by directory; others report the real free space
    std::map<std::string, std::string> disks;        // by directory; others report the real disk

    std::string systemTempDirectory() const override {
        return systemTemp ? *systemTemp : FileSystem::systemTempDirectory();
    }
    std::error_code removeFile(const std::string& path) const override {
        if (inUse.count(path)) return std::make_error_code(std::errc::device_or_resource_busy);
        return FileSystem::removeFile(path);
    }
    // "rename TO" and "sync DIRECTORY", in the order they happened.
    std::vector<std::string> renamesAndSyncs() const {
        std::lock_guard lock(mutex_);
        return renamesAndSyncs_;
    }
    void syncDirectory(const std::string& directory) const override {
        {
            std::lock_guard lock(mutex_);
            renamesAndSyncs_.push_back("sync " + directory);
        }
        FileSystem::syncDirectory(directory);
    }
    std::error_code renameEntry(const std::string& from, const std::string& to) const override {
        {
            std::lock_guard lock(mutex_);
            renamesAndSyncs_.push_back("rename " + to);
        }
        if (inUse.count(to) && std::filesystem::exists(to)) return std::make_error_code(std::errc::permission_denied);
        auto parent = [](const std::string& p) { return p.substr(0, p.find_last_of('/')); };
        if (renamesCrossDevices && parent(from) != parent(to))
            return std::make_error_code(std::errc::cross_device_link);
        std::error_code ec;
        if (directoryLinksUnreplaceable && std::filesystem::is_symlink(to, ec) && std::filesystem::is_directory(to, ec))
            return std::make_error_code(std::errc::permission_denied);
        return FileSystem::renameEntry(from, to);
    }
    EntryKind entryKind(const std::string& path) const override {
        if (reparsePoints.count(path)) return EntryKind::Link;
        return FileSystem::entryKind(path);
    }
    RawFile openForUpdate(const std::string& path) const override {
        if (inUse.count(path)) throw FileSystemError("Cannot open for writing " + path + ": in use", path, EBUSY);
        return FileSystem::openForUpdate(path);
    }
    std::optional<std::uint64_t> freeBytes(const std::string& directory) const override {
        auto it = freeSpace.find(directory);
        return it != freeSpace.end() ? it->second : FileSystem::freeBytes(directory);
    }
    std::string diskOf(const std::string& directory) const override {
        auto it = disks.find(directory);
        return it != disks.end() ? it->second : FileSystem::diskOf(directory);
    }
    void setHidden(const std::string& path) const override {
        std::lock_guard lock(mutex_);
        hidden_.push_back(path);
    }
    std::vector<std::string> hidden() const {
        std::lock_guard lock(mutex_);
        return hidden_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> hidden_;
    mutable std::vector<std::string> renamesAndSyncs_;
};

}  // namespace pkv::test
