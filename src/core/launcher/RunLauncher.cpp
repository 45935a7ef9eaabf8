#include "launcher/RunLauncher.h"

#include "app/Startup.h"
#include "launcher/PKVLauncher.h"

namespace pkv {

void run_launcher(MessageQueue& guiToLauncher, MessageQueue& launcherToGui) {
    runWithTopLevelHandler(
        [&] {
            PKVLauncher launcher(guiToLauncher, launcherToGui);
            launcher.start();
        },
        launcherToGui);
}

}  // namespace pkv
