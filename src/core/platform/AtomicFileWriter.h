// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pkv {

// Where a file's new content goes. Nothing is visible at the target until commit() succeeds.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Throws FileSystemError.
    virtual void write(std::string_view bytes) = 0;
    // Makes the written bytes the file's content. Throws FileSystemError.
    virtual void commit() = 0;
};

// Replaces a file as a whole: the new content goes to a temporary file in the same directory, is
// flushed to disk and then renamed over the target, so a crash, a full disk or a failed write leaves
// either the old file or the new one, never a truncated one. The file is readable and writable by its
// owner only, also when it replaces one with other permissions. A symbolic link at the target stays and
// the file it points to is replaced.
class AtomicFileWriter : public FileWriter {
public:
    // Creates the temporary file. Throws FileSystemError.
    explicit AtomicFileWriter(const std::string& target);
    // Removes the temporary file unless it was committed.
    ~AtomicFileWriter() override;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view bytes) override;
    void commit() override;

    const std::string& temporaryPath() const { return temp_; }

private:
    std::string target_;
    std::string temp_;
    std::intptr_t handle_ = -1;  // the temporary file: a descriptor on POSIX, a HANDLE on Windows
    bool open_ = false;
    bool committed_ = false;
    void closeHandle();
};

// All bytes of a file; nullopt when there is no file at the path. Throws FileSystemError when it
// exists but cannot be read.
std::optional<std::string> readFileBytes(const std::string& path);

}  // namespace pkv
