// SPDX-License-Identifier: Apache-2.0
// The launcher's entry: wires the core, the window and (on Windows) the self-update hook.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "errors/Error.h"
#include "gui/LauncherApplication.h"
#include "gui/LauncherFrame.h"
#include "gui/SingleInstance.h"
#include "launcher/RunLauncher.h"
#include "logging/Logger.h"
#include "messages/Texts.h"
#include "platform/Memory.h"
#include "platform/Platform.h"
#include "platform/SessionBus.h"
#include "savedlogins/LoginStore.h"
#include "settings/Settings.h"
#include "startup/CommandLine.h"
#include "startup/Startup.h"
#include "updater/SelfUpdate.h"

int main(int argc, char** argv) {
    using namespace pkv;
    // Before anything that needs the base directory or a display.
    CommandLineReading commandLine = readCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
        case CommandLineAction::Start: break;
        case CommandLineAction::PrintVersion: std::cout << versionLine() << std::endl; return 0;
        case CommandLineAction::PrintHelp: std::cout << versionLine() << '\n' << noOptionsLine() << std::endl; return 0;
        case CommandLineAction::Refuse:
            std::cerr << "pellwick-launcher: unknown option " << commandLine.refused << '\n'
                      << noOptionsLine() << std::endl;
            return 2;
    }
    limitAllocatorArenas();  // before any thread
    try {
        initialiseLoginStore();  // its one line on standard output, before the run log
        // Changes the environment: before any thread, and before Qt.
        std::optional<std::string> sessionBusWarning = avoidUnusableSessionBus();
        const Settings& s = settings();
        // Before the run log and the worker: a later start on this installation only brings the running
        // launcher's window to the front.
        gui::SingleInstance instance(s.PatcherBaseDir);
        if (!instance.isFirst()) {
            instance.askFirstToRaise(argc, argv);
            std::cout << texts::LauncherAlreadyRunning << std::endl;
            exitProcess(0);
        }
        auto selfUpdate = loadSelfUpdateLibrary(s, platform());  // Windows only; before the log directory
        if (auto noRunLog = openRunLog(s, platform())) std::cerr << "pellwick-launcher: " << *noRunLog << std::endl;
        if (sessionBusWarning) Logger::root().warning(*sessionBusWarning);
        if (instance.warning()) Logger::root().warning(*instance.warning());
        LauncherQueues queues = startWorker(run_launcher);
        gui::LauncherApplication app(argc, argv);
        app.watchConsoleInterrupt();
        gui::LauncherFrame frame(QString::fromUtf8(texts::GUI_WindowTitle), queues.launcherToGui, queues.guiToLauncher);
        instance.serve(&frame);
        initialiseSelfUpdate(selfUpdate, queues.launcherToGui, s);  // Windows only
        exitProcess(app.exec());
    } catch (...) {
        std::string message = "pellwick-launcher: " + startupFailureText(std::current_exception());
        std::cerr << message << std::endl;
        gui::showStartupFailure(argc, argv, QString::fromStdString(message));
        exitProcess(1);
    }
}
