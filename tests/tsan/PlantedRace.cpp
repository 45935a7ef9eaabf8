// SPDX-License-Identifier: Apache-2.0
// Built only with the thread sanitizer: proves that the suppressions for Qt's uninstrumented
// libraries still let a race in our own code between the worker and the window through.
// The worker writes a plain counter and then talks to the window only through the queue; the window
// reads the counter from a timer inside Qt's event loop, so Qt's frames are on that stack. The test
// passes when the sanitizer reports the race (CTest matches its report).
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "gui/LauncherFrame.h"
#include "messages/Message.h"
#include "startup/Startup.h"

namespace {

int plantedCounter = 0;  // deliberately unsynchronised

[[gnu::noinline]] void plantedWorkerWrite() { ++plantedCounter; }

[[gnu::noinline]] int plantedWindowRead() { return plantedCounter; }

}  // namespace

int main(int argc, char** argv) {
    using namespace pkv;
    LauncherQueues queues = startWorker([](InputQueue&, MessageQueue& launcherToGui) {
        launcherToGui.put(StatusLine{"planted race: worker running"});
        plantedWorkerWrite();
    });
    QApplication app(argc, argv);
    gui::LauncherFrame frame(QStringLiteral("planted race"), queues.launcherToGui, queues.guiToLauncher);
    QTimer::singleShot(500, [] { std::printf("window read %d\n", plantedWindowRead()); });
    QTimer::singleShot(1500, [&app] { app.quit(); });
    int status = app.exec();
    exitProcess(status);
}
