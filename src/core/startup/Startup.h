// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "messages/MessageQueue.h"

namespace pkv {

class Settings;
class Platform;

// The two queues of the process. Made once and never destroyed: the worker may still wait on one
// while the process ends.
struct LauncherQueues {
    InputQueue& guiToLauncher;
    MessageQueue& launcherToGui;
};

// Makes the log directory, prunes the old run logs in it, opens this run's log and writes its first line.
// Throws when the directory cannot be created or the log cannot be opened; a game folder that does not
// exist is said so. For a game folder the launcher may not write, no run log is opened and the answer
// says so in the player's words, for standard error; the run goes on (the patch run then fails with those
// words, in the window). No value when the run log is open.
std::optional<std::string> openRunLog(const Settings& settings, const Platform& platform);
// The same for the game folder `baseDir` of a run of `version`.
std::optional<std::string> openRunLog(const std::string& baseDir, const std::string& version, const Platform& platform);

// What a failure at start-up, before the window, says to the player: its own words, without the
// program's names for its kinds of failure.
std::string startupFailureText(std::exception_ptr failure);

// Makes the queues and starts "Launcher-Thread" (a thread that never keeps the process
// alive) running `body` with them.
using WorkerBody = std::function<void(InputQueue& guiToLauncher, MessageQueue& launcherToGui)>;
LauncherQueues startWorker(WorkerBody body);

// The worker thread's top-level failure handler around the launcher flow: a failure escaping `flow`
// is written to standard error, the run log and crash.txt, and the fatal-error message is sent.
void runWithTopLevelHandler(const std::function<void()>& flow, MessageQueue& launcherToGui);

// The shared part of every fatal-failure report: the trace on standard error, "A crash has been
// encountered" with the trace on the root logger, and the details in crash.txt under the base directory.
void reportFatalFailure(std::exception_ptr failure);

// Ends the process with `status` without waiting for the worker: runs the exit hooks (newest first),
// flushes the run log and the standard streams, then exits at once.
[[noreturn]] void exitProcess(int status);
void addExitHook(std::function<void()> hook);

}  // namespace pkv
