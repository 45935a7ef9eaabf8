// SPDX-License-Identifier: Apache-2.0
#include "launcher/GameSession.h"

#include <memory>
#include <optional>
#include <utility>

#include "errors/Error.h"
#include "messages/Texts.h"
#include "patcher/Sha1.h"
#include "platform/FileSystem.h"
#include "platform/GameProcess.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

namespace pkv {
namespace {

constexpr double kHideDelaySeconds = 0.25;
constexpr double kGamePollSeconds = 1.5;  // how often the running game is asked whether it has ended

}  // namespace

GameSession::GameSession(ProcessStarter& processes, const Platform& os, MessageQueue& output)
    : processes_(processes), os_(os), output_(output) {}

std::int64_t GameSession::play(const Login& login, const std::optional<std::string>& engineDigest) {
    const std::string& base = settings().PatcherBaseDir;
    const std::string engineName = engineFileName(os_.osName(), settings().getPlatform(os_));
    if (engineDigest) {
        // The one file that is run is read once more, right before it starts: another user who can
        // write the installation could have swapped it since the update check.
        const std::optional<std::string> now = regularFileDigest(joinPath(base, engineName));
        if (now != engineDigest) {
            throw Error("The game engine " + engineName + " was changed after the update check (" +
                        (now ? "its SHA-1 is now " + *now : std::string("it is no longer a regular file")) + ", not " +
                        *engineDigest + "): it is not started");
        }
    }
    Environment environment = processes_.currentEnvironment();
    setVariable(environment, "PKV_PLAYCOOKIE", login.cookie);
    setVariable(environment, "PKV_GAMESERVER", login.gameserver);
    if (login.persistCookie) {
        setVariable(environment, "PKV_PERSISTCOOKIE", "1");
    } else {
        removeVariable(environment, "PKV_PERSISTCOOKIE");
    }

    processes_.changeDirectory(base);
    GameStart game;
    game.workingDirectory = base;
    game.environment = std::move(environment);
    game.executable = gameExecutable(os_.osName(), settings().getPlatform(os_));
    if (os_.isWindows()) {
        game.creationFlags = kCreateNoWindow;
    } else {
        processes_.addOwnerExecute(joinPath(base, engineName));
        game.outputToTerminal = processes_.outputIsTerminal();
    }
    std::unique_ptr<GameProcess> running = processes_.start(game);

    output_.put(StatusLine{texts::GUI_PlayGameFarewell});
    os_.sleepSeconds(kHideDelaySeconds);
    output_.put(HideWindow{});

    std::optional<std::int64_t> exitCode;
    try {
        while (!(exitCode = running->exitCode())) os_.sleepSeconds(kGamePollSeconds);
    } catch (...) {
        // The supervision ends here too: the player must get the window back to read what happened.
        output_.put(ShowWindow{});
        throw;
    }
    return *exitCode;
}

}  // namespace pkv
