// SPDX-License-Identifier: Apache-2.0
#include "launcher/LauncherState.h"

namespace pkv {

std::string_view stateName(LauncherState state) {
    switch (state) {
        case LauncherState::Off: return "Off";
        case LauncherState::CheckForUpdates: return "CheckForUpdates";
        case LauncherState::GetCredentials: return "GetCredentials";
        case LauncherState::SubmitCredentials: return "SubmitCredentials";
        case LauncherState::LoginResponse: return "LoginResponse";
        case LauncherState::RememberMeLogin: return "RememberMeLogin";
        case LauncherState::GetTFACode: return "GetTFACode";
        case LauncherState::SubmitTFACode: return "SubmitTFACode";
        case LauncherState::Delayed: return "Delayed";
        case LauncherState::CheckQueue: return "CheckQueue";
        case LauncherState::Patch: return "Patch";
        case LauncherState::LaunchGame: return "LaunchGame";
    }
    return "";  // not reached: every state is named above
}

}  // namespace pkv
