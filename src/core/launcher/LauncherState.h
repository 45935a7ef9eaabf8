// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>

namespace pkv {

// The worker's states, in the order of its transition table.
enum class LauncherState {
    Off,
    CheckForUpdates,
    GetCredentials,
    SubmitCredentials,
    LoginResponse,
    RememberMeLogin,
    GetTFACode,
    SubmitTFACode,
    Delayed,
    CheckQueue,
    Patch,
    LaunchGame,
};

// Each state's fixed name, as the state machine's diagnostic lines print it.
std::string_view stateName(LauncherState state);

// What a request hands to the state it selects. Only Delayed takes something: the login queue's wait.
struct LauncherStateArguments {
    std::int64_t queueWaitSeconds = 0;
};

}  // namespace pkv
