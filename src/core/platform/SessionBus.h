#pragma once

#include "platform/GameProcess.h"

namespace pkv {

// The address the launcher gives itself when it has no D-Bus session bus: a transport that no D-Bus
// library knows, so that every connection attempt fails at once.
inline constexpr const char* kNoSessionBusAddress = "disabled:";

// Whether this process can find a D-Bus session bus without starting one: a session bus address in
// the environment (not the launcher's own kNoSessionBusAddress), or the per-user bus socket under
// XDG_RUNTIME_DIR. Always false on Windows and macOS, where no secret store goes over D-Bus.
bool sessionBusFound();

// Without a session bus, the D-Bus libraries the launcher links (Qt's accessibility bridge, the secret
// store's) would start one of their own through X11 autolaunch: a bus and a keyring daemon that outlive
// the launcher, a keyring that asks for a new password nobody answers, and a blocking wait on the main
// thread before the window exists. When sessionBusFound() is false this sets DBUS_SESSION_BUS_ADDRESS to
// kNoSessionBusAddress, so that they fail at once; returns whether it did. Call it at process start,
// before any thread exists (it changes the environment).
bool preventSessionBusAutolaunch();

// Undoes preventSessionBusAutolaunch() in a copy of the launcher's environment, so that the game gets
// the environment the launcher was given.
void restoreGivenSessionBusAddress(Environment& env);

}  // namespace pkv
