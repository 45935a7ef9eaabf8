#include "gui/LauncherFrame.h"

#include <QTimer>

namespace pkv::gui {

LauncherFrame::LauncherFrame(const QString& title, MessageQueue& input, MessageQueue& output)
    : QMainWindow(nullptr, Qt::FramelessWindowHint), input_(input), output_(output) {
    setWindowTitle(title);
    resize(900, 680);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
        if (auto m = input_.tryTake(); m && m->code() == LAUNCHER_EXIT) close();
    });
    timer->start(100);
    show();
}

}  // namespace pkv::gui
