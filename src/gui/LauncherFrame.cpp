#include "gui/LauncherFrame.h"

#include <QIcon>

#include "gui/LauncherPanel.h"
#include "gui/Styles.h"
#include "messages/Texts.h"
#include "settings/Settings.h"

namespace pkv::gui {

LauncherFrame::LauncherFrame(const QString& title, MessageQueue& input, MessageQueue& output, LoginStore& store)
    : QMainWindow(nullptr, Qt::FramelessWindowHint) {
    setWindowTitle(title);
    resize(900, 680);

    // Named without an extension: the image reader finds icon_48x48.png and its siblings itself.
    QIcon icon;
    for (int size : {48, 64, 128, 256}) {
        std::string n = std::to_string(size);
        icon.addFile(
            QString::fromStdString(settings().resource_path(texts::fill("resources/icons/icon_%dx%d", {n, n}))));
    }
    setWindowIcon(icon);

    setStyleSheet(LAUNCHER_CSS);
    setAttribute(Qt::WA_TranslucentBackground);

    panel = new LauncherPanel(this, store);
    panel->output = &output;
    panel->input = &input;

    show();
}

}  // namespace pkv::gui
