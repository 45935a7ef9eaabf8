// The launcher's entry: wires the core, the window and (on Windows) the self-update hook.
#include <exception>
#include <iostream>

#include "app/Startup.h"
#include "errors/Error.h"
#include "gui/LauncherApplication.h"
#include "gui/LauncherFrame.h"
#include "launcher/RunLauncher.h"
#include "messages/Texts.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "updater/SelfUpdate.h"

int main(int argc, char** argv) {
    using namespace pkv;
    try {
        const Settings& s = settings();
        auto selfUpdate = loadSelfUpdateLibrary(s, platform());  // Windows only; before the log directory
        openRunLog(s, platform());
        LauncherQueues queues = startWorker(run_launcher);
        gui::LauncherApplication app(argc, argv);
        app.watchConsoleInterrupt();
        gui::LauncherFrame frame(QString::fromUtf8(texts::GUI_WindowTitle), queues.launcherToGui,
                                 queues.guiToLauncher);
        initialiseSelfUpdate(selfUpdate, queues.launcherToGui, s);  // Windows only
        exitProcess(app.exec());
    } catch (...) {
        std::string message = "pellwick-launcher: " + describeFailure(std::current_exception());
        std::cerr << message << std::endl;
        gui::showStartupFailure(argc, argv, QString::fromStdString(message));
        exitProcess(1);
    }
}
