// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QObject>
#include <QPixmap>
#include <QRegion>

#include <map>
#include <optional>

#include "platform/Display.h"

namespace pkv::gui {

// The part of a window drawn from `background` that a desktop drawing it as `compositing` says should
// show and take the pointer, in logical pixels: where the picture is opaque enough. No value for the
// whole window: where the desktop itself lets the pointer through transparent pixels, and for a
// background that could not be loaded.
std::optional<QRegion> windowShape(const QPixmap& background, Compositing compositing);

// Keeps a frameless window shaped to its background picture, so that it looks and takes the pointer
// alike on every desktop: without a compositing manager the transparent corners, the shadow and the
// strip below the frame would be painted black, and even with one they would take presses and drags
// meant for what lies below. The desktop is asked each time the window is shown.
class WindowShaper : public QObject {
    Q_OBJECT
public:
    WindowShaper(QWidget* window, const QPixmap& background);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();

    QWidget* window_;
    QPixmap background_;
    std::map<Compositing, std::optional<QRegion>> shapes_;
};

}  // namespace pkv::gui
