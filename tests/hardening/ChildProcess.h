// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace pkv::test {

// The child's descriptor for announcing what it has done to the test.
constexpr int kAnnouncementFd = 3;

// This test program started again as a child in one of its child roles (see HardeningMain.cpp), with
// extra environment variables. Its standard output and error go to /dev/null; when asked for, its
// descriptor kAnnouncementFd is a pipe whose reading end is `outputFd`.
struct Child {
    pid_t pid = -1;
    int outputFd = -1;
};
Child spawnSelf(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                bool pipeOutput = false);

// Waits for the child's end; its exit status, or -signal when a signal ended it.
int waitChild(pid_t pid);
// Whether the child has ended, without waiting and leaving its status for waitChild.
bool childEnded(pid_t pid);

// Reads one byte from the pipe within `seconds`; false at the end of the pipe or the time.
bool readByte(int fd, double seconds);

// Child roles, run by main() before GoogleTest sees the arguments.
int patchChild(int argc, char** argv);  // --patch-child <host:port> <CA file>
int storeChild(int argc, char** argv);  // --store-child <.users path> <run number>

}  // namespace pkv::test
