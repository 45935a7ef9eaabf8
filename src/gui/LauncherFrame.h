// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QMainWindow>
#include <QString>

#include "messages/MessageQueue.h"
#include "savedlogins/LoginStore.h"

namespace pkv::gui {

class LauncherPanel;

// The launcher's one window: frameless and translucent, its whole content the panel. Built once at
// start-up; closing it ends the process.
class LauncherFrame : public QMainWindow {
    Q_OBJECT
public:
    // `input` is the queue the window reads (launcherToGui), `output` the one it writes (guiToLauncher).
    // Builds the window, the news fetch included, and shows it.
    LauncherFrame(const QString& title, MessageQueue& input, InputQueue& output, LoginStore& store = loginStore());

    LauncherPanel* panel;
};

}  // namespace pkv::gui
