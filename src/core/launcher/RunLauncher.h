#pragma once

#include "messages/MessageQueue.h"

namespace pkv {

// Body of "Launcher-Thread": makes the launcher flow and runs it, under the top-level failure handler.
void run_launcher(MessageQueue& guiToLauncher, MessageQueue& launcherToGui);

}  // namespace pkv
