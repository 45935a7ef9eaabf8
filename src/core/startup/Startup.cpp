// SPDX-License-Identifier: Apache-2.0
#include "startup/Startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "errors/Error.h"
#include "logging/LogDirectory.h"
#include "logging/Logger.h"
#include "messages/Texts.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/ThreadName.h"
#include "settings/Settings.h"

namespace pkv {
namespace {

// Allocated and never freed, like the hook list, so both stay usable until the process is gone.
std::mutex& exitMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::function<void()>>& exitHooks() {
    static auto* hooks = new std::vector<std::function<void()>>;
    return *hooks;
}

}  // namespace

std::optional<std::string> openRunLog(const Settings& s, const Platform& p) {
    return openRunLog(s.PatcherBaseDir, s.Version, p);
}

std::optional<std::string> openRunLog(const std::string& base, const std::string& version, const Platform& p) {
    if (!isDirectory(base)) {
        throw FileSystemError("The game folder " + base + " does not exist", base, ENOENT);
    }
    std::string dir;
    try {
        dir = ensureLogDirectory(base);
    } catch (const FileSystemError& e) {
        if (e.errorNumber() != EACCES && e.errorNumber() != EPERM && e.errorNumber() != EROFS) throw;
        // A game folder the launcher may not write: it starts all the same, without a run log, and the
        // window says so in the player's words when an update is tried (as for any folder of the game).
        return texts::fill(texts::FolderNotWritableForUpdate, base) + " (" + e.what() + "; no run log is written)";
    }
    pruneLogDirectory(dir);
    LogSink::openFile(joinPath(dir, runLogFileName(p.now(), p.processId())));
    LogSink::setThreshold(LogLevel::Info);
    Logger::root().info("Starting v" + version);
    return std::nullopt;
}

// The pointer must hold an exception; rethrowing is the only way to look inside it.
std::string startupFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown failure";
    }
}

LauncherQueues startWorker(WorkerBody body) {
    auto* queues = new LauncherQueues{*new InputQueue, *new MessageQueue};
    std::thread worker([queues, body = std::move(body)] {
        setCurrentThreadName("Launcher-Thread");
        body(queues->guiToLauncher, queues->launcherToGui);
    });
    worker.detach();
    return *queues;
}

void reportFatalFailure(std::exception_ptr failure) {
    auto lines = renderFailure(failure);
    for (auto& line : lines) line = escapeControlCharacters(line);
    for (const auto& line : lines) std::cerr << line << '\n';
    std::cerr.flush();
    Logger::root().error("A crash has been encountered", failure);
    // The fatal-error box tells the player the details are in crash.txt, so put them there: a new file
    // renamed into place, so that a link planted at that name is replaced rather than written through.
    try {
        std::string text;
        for (const auto& line : lines) text += line + '\n';
        ReplacementFile crash(joinPath(settings().PatcherBaseDir, kCrashFileName));
        crash.write(text);
        crash.commit();
    } catch (const Error&) {
        // The trace is on standard error and in the run log already.
    }
}

void runWithTopLevelHandler(const std::function<void()>& flow, MessageQueue& launcherToGui) {
    try {
        flow();
    } catch (...) {
        reportFatalFailure(std::current_exception());
        launcherToGui.put(ErrorNotice{texts::ERR_UnknownTraceback, true});
    }
}

void addExitHook(std::function<void()> hook) {
    std::lock_guard lock(exitMutex());
    exitHooks().push_back(std::move(hook));
}

void exitProcess(int status) {
    // The list is taken out under the lock and run outside it, so a hook may call addExitHook
    // without deadlock, though a hook added then is not run here. Hooks added as A, B run as B, A.
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(exitMutex());
        hooks.swap(exitHooks());
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    LogSink::flush();
    std::cout.flush();
    std::cerr.flush();
    // _Exit need not flush C streams, so it is done by hand.
    std::fflush(nullptr);
    // No static destructors: the worker thread may still be running or waiting on a queue.
    std::_Exit(status);
}

}  // namespace pkv
