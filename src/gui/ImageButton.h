// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

namespace pkv::gui {

class LauncherPanel;

// A button drawn from three pictures (normal, hover, depressed) that clicks when a mouse button is
// released after a press on it. It keeps its own `enabled` flag so that it still receives events
// (and shows the right picture) while it refuses to click.
class ImageButton : public QLabel {
    Q_OBJECT
public:
    // `name` is the button's directory under resources/, holding normal.png, hover.png and depressed.png.
    ImageButton(LauncherPanel* panel, const QString& name);

    void SetHoverBitmap(const QPixmap& bitmap);
    void SetDepressedBitmap(const QPixmap& bitmap);

    // The click action; the base does nothing.
    virtual void Clicked();

    LauncherPanel* parent;
    QPixmap normal;
    QPixmap hover;
    QPixmap depressed;
    bool isHovering = false;
    bool isDepressed = false;
    bool enabled = true;

protected:
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    void enterEvent(QEnterEvent* event) override;
#else
    void enterEvent(QEvent* event) override;
#endif
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // With the keyboard focus (the go button), Space, Enter and Return click it.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// Closes the window, which ends the process.
class XButton : public ImageButton {
    Q_OBJECT
public:
    explicit XButton(LauncherPanel* panel);
    void Clicked() override;
};

// Minimises the window.
class MButton : public ImageButton {
    Q_OBJECT
public:
    explicit MButton(LauncherPanel* panel);
    void Clicked() override;
};

// Sends the credentials to the worker and greys the login controls until a message frees them.
class GoButton : public ImageButton {
    Q_OBJECT
public:
    explicit GoButton(LauncherPanel* panel);
    void Clicked() override;
};

}  // namespace pkv::gui
