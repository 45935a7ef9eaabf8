// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "messages/MessageQueue.h"

namespace pkv {

class Platform;
class ProcessStarter;

// One run of the game engine: its environment from the login, its start in the installation, the
// window hidden while it runs, and its exit code. What follows the game is the worker's to decide.
class GameSession {
public:
    struct Login {
        std::string cookie;
        std::string gameserver;
        bool persistCookie = false;  // remember-me was ticked
    };

    GameSession(ProcessStarter& processes, const Platform& os, MessageQueue& output);

    // Starts the engine, says farewell, hides the window and tests the game until it ends. A failure of
    // the supervision shows the window again before it passes out. With `engineDigest` (the one the
    // update check brought the engine to), an engine whose content no longer has it is not started: the
    // failure passes out before anything else.
    std::int64_t play(const Login& login, const std::optional<std::string>& engineDigest = std::nullopt);

private:
    ProcessStarter& processes_;
    const Platform& os_;
    MessageQueue& output_;
};

}  // namespace pkv
