// SPDX-License-Identifier: Apache-2.0
#include "gui/LauncherFrame.h"

#include <QApplication>
#include <QIcon>

#include "gui/LauncherPanel.h"
#include "gui/StandardDensityStyle.h"
#include "gui/Styles.h"
#include "gui/WindowShape.h"
#include "messages/Texts.h"
#include "settings/Settings.h"

namespace pkv::gui {

LauncherFrame::LauncherFrame(const QString& title, MessageQueue& input, InputQueue& output, LoginStore& store)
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
    // Set before the panel is built, so that every widget inside inherits it. Widgets do not own their
    // style, and the window's widgets use it until the last of them is gone.
    auto* style = new StandardDensityStyle(this);
    style->setParent(qApp);
    connect(this, &QObject::destroyed, style, &QObject::deleteLater);
    setStyle(style);

    panel = new LauncherPanel(this, store);
    new WindowShaper(this, panel->pixmap(Qt::ReturnByValue));
    panel->output = &output;
    panel->input = &input;

    show();
}

}  // namespace pkv::gui
