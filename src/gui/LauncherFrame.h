#pragma once

#include <QMainWindow>
#include <QString>

#include "messages/MessageQueue.h"

namespace pkv::gui {

// The launcher's one window. (First cut: polls its queue and closes on LAUNCHER_EXIT.)
class LauncherFrame : public QMainWindow {
    Q_OBJECT
public:
    LauncherFrame(const QString& title, MessageQueue& input, MessageQueue& output);

private:
    MessageQueue& input_;
    MessageQueue& output_;
};

}  // namespace pkv::gui
