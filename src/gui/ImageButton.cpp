// SPDX-License-Identifier: Apache-2.0
#include "gui/ImageButton.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include <utility>

#include "gui/LauncherApplication.h"
#include "gui/LauncherFrame.h"
#include "gui/LauncherPanel.h"
#include "gui/ResourcePixmap.h"
#include "gui/Styles.h"
#include "messages/Message.h"

namespace pkv::gui {
namespace {

QPixmap buttonImage(const QString& name, const char* state) {
    return loadResourcePixmap("resources/" + name.toStdString() + "/" + state + ".png");
}

}  // namespace

ImageButton::ImageButton(LauncherPanel* panel, const QString& name) : QLabel(panel), parent(panel) {
    setMouseTracking(true);
    normal = buttonImage(name, "normal");
    hover = buttonImage(name, "hover");
    depressed = buttonImage(name, "depressed");
    isHovering = false;
    isDepressed = false;
    enabled = true;
    setPixmap(normal);
    resize(logicalSize(normal));
    setStyleSheet(BUTTON_CSS);
}

void ImageButton::SetHoverBitmap(const QPixmap& bitmap) { hover = bitmap; }
void ImageButton::SetDepressedBitmap(const QPixmap& bitmap) { depressed = bitmap; }

void ImageButton::Clicked() {}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
void ImageButton::enterEvent(QEnterEvent*) {
#else
void ImageButton::enterEvent(QEvent*) {
#endif
    isHovering = true;
    if (!hover.isNull() && !isDepressed && enabled) {
        setPixmap(hover);
        repaint();
    }
}

void ImageButton::leaveEvent(QEvent*) {
    isHovering = false;
    if (!isDepressed) {
        setPixmap(normal);
        repaint();
    }
}

void ImageButton::mousePressEvent(QMouseEvent*) {
    if (!enabled) return;
    isDepressed = true;
    if (!depressed.isNull()) setPixmap(depressed);
}

void ImageButton::mouseReleaseEvent(QMouseEvent*) {
    if (!enabled) {
        setPixmap(normal);
        repaint();
        return;
    }
    // A release whose press came while the button was disabled must not click.
    bool pressedWhileEnabled = isDepressed;
    isDepressed = false;
    setPixmap(isHovering && !hover.isNull() ? hover : normal);
    repaint();
    if (pressedWhileEnabled) guarded([this] { Clicked(); });
}

void ImageButton::keyPressEvent(QKeyEvent* event) {
    int key = event->key();
    if (key != Qt::Key_Space && key != Qt::Key_Return && key != Qt::Key_Enter) {
        QLabel::keyPressEvent(event);
        return;
    }
    if (enabled && !event->isAutoRepeat()) guarded([this] { Clicked(); });
}

void ImageButton::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    // A keyboard user has to see where the focus is; the picture itself has no focused look.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 200), 1.5, Qt::DotLine));
    painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
}

XButton::XButton(LauncherPanel* panel) : ImageButton(panel, QStringLiteral("XButton")) {
    setToolTip(QStringLiteral("Close"));
    setAccessibleName(toolTip());
}

void XButton::Clicked() { parent->frame->close(); }

MButton::MButton(LauncherPanel* panel) : ImageButton(panel, QStringLiteral("MButton")) {
    setToolTip(QStringLiteral("Minimise"));
    setAccessibleName(toolTip());
}

void MButton::Clicked() {
    // The window minimises before the next paint: show the resting picture now, or it comes back
    // pressed when the window is restored.
    setPixmap(normal);
    repaint();
    parent->frame->setWindowState(Qt::WindowMinimized);
}

GoButton::GoButton(LauncherPanel* panel) : ImageButton(panel, QStringLiteral("GoButton")) {
    setToolTip(QStringLiteral("Log in and play"));
    setAccessibleName(toolTip());
}

void GoButton::Clicked() {
    if (parent->askForMissingCredentials()) return;
    Credentials credentials{parent->ubox->currentText().toStdString(), parent->pbox->text().toStdString(),
                            parent->rememberMe->isChecked()};
    parent->output->put(std::move(credentials));
    parent->SetLoginControlsEditable(false);
}

}  // namespace pkv::gui
