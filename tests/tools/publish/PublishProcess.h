// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pkv::test {

// pellwick-publish run as a process of its own, its standard output and error read as they come, so a
// test can act at a chosen point of the run (kill it, start another). Killed when destroyed unfinished.
class PublishProcess {
public:
    explicit PublishProcess(const std::vector<std::string>& args);
    ~PublishProcess();
    PublishProcess(const PublishProcess&) = delete;
    PublishProcess& operator=(const PublishProcess&) = delete;

    // Reads until standard output (or error) holds `text`; false when the process ends its output first
    // or the seconds pass.
    bool waitForOutput(const std::string& text, double seconds) { return waitFor(text, out_, seconds); }
    bool waitForError(const std::string& text, double seconds) { return waitFor(text, err_, seconds); }
    void kill();
    // Reads all output and waits for the end: the exit status, or minus the signal that ended it.
    int wait();
    const std::string& output() const { return out_.text; }
    const std::string& error() const { return err_.text; }

private:
    struct Stream {
        int fd = -1;
        std::string text;
    };
    bool waitFor(const std::string& text, const Stream& stream, double seconds);
    // Reads what is there within the milliseconds; false when both streams have ended.
    bool readSome(int milliseconds);

    pid_t pid_ = -1;
    Stream out_, err_;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace pkv::test
