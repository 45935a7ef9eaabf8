// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "launcher/PKVLauncher.h"
#include "messages/MessageQueue.h"

namespace pkv {

// Body of "Launcher-Thread": makes the launcher flow and runs it, under the top-level failure handler.
void run_launcher(InputQueue& guiToLauncher, MessageQueue& launcherToGui);
// The same with the worker's seams chosen by the caller.
void runLauncherWith(InputQueue& guiToLauncher, MessageQueue& launcherToGui, LauncherSeams seams);

}  // namespace pkv
