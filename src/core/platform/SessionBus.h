// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/GameProcess.h"

namespace pkv {

// The address the launcher gives itself when it has no usable D-Bus session bus: a transport that no
// D-Bus library knows, so that every connection attempt fails at once.
inline constexpr const char* kNoSessionBusAddress = "disabled:";

// How long the session bus may take to answer the first line of a connection. A bus daemon answers at
// once; one that does not would hold the D-Bus libraries without a time limit.
inline constexpr std::chrono::milliseconds kSessionBusAnswerTimeout{2000};

// Whether this process can find a D-Bus session bus without starting one: a session bus address in
// the environment (not the launcher's own kNoSessionBusAddress), or the per-user bus socket under
// XDG_RUNTIME_DIR. Always false on Windows and macOS, where no secret store goes over D-Bus.
bool sessionBusFound();

// Keeps the D-Bus libraries the launcher links (Qt's accessibility bridge on the main thread while the
// window is built, the secret store's) from waiting without a time limit:
// - with no session bus they would start one of their own through X11 autolaunch: a bus and a keyring
//   daemon that outlive the launcher, and a keyring that asks for a new password nobody answers;
// - a session bus that accepts connections but does not answer (a stopped or stuck bus daemon) holds
//   their connection set-up for ever.
// In both cases this sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBusAddress, so that they fail at once.
// A bus that answers, or one reached through a transport other than a unix socket, is left alone.
// Waits at most `timeout` for each address it tries. Returns a warning for the run log when a bus did
// not answer. Call it at process start, before any thread exists (it changes the environment).
std::optional<std::string> avoidUnusableSessionBus(std::chrono::milliseconds timeout = kSessionBusAnswerTimeout);

// Undoes avoidUnusableSessionBus() in a copy of the launcher's environment, so that the game gets the
// environment the launcher was given.
void restoreGivenSessionBusAddress(Environment& env);

}  // namespace pkv
