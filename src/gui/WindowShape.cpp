// SPDX-License-Identifier: Apache-2.0
#include "gui/WindowShape.h"

#include <QBitmap>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QWidget>

#include "gui/ResourcePixmap.h"

namespace pkv::gui {
namespace {

// Where translucent pixels are blended, every pixel that shows at all belongs to the window. Where they
// are not, only those at least half opaque: fainter ones (the soft shadow) would be painted as a dark
// smudge.
constexpr int kBlendedAlpha = 1;
constexpr int kUnblendedAlpha = 128;

}  // namespace

std::optional<QRegion> windowShape(const QPixmap& background, Compositing compositing) {
    if (compositing == Compositing::Full || background.isNull()) return std::nullopt;
    const int threshold = compositing == Compositing::Blended ? kBlendedAlpha : kUnblendedAlpha;

    // A double-size picture is measured at the window's own (logical) size, each pixel by the mean of
    // the four it covers.
    QImage image = background.toImage().convertToFormat(QImage::Format_ARGB32);
    const QSize size = logicalSize(background);
    if (image.size() != size) image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QImage keep(size, QImage::Format_MonoLSB);
    keep.setColor(0, qRgb(255, 255, 255));  // Qt::color0: left out
    keep.setColor(1, qRgb(0, 0, 0));        // Qt::color1: kept
    keep.fill(0);
    for (int y = 0; y < size.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            if (qAlpha(row[x]) >= threshold) keep.setPixel(x, y, 1);
        }
    }
    QRegion region(QBitmap::fromImage(keep));
    // A picture with nothing opaque in it would hide the whole window.
    if (region.isEmpty()) return std::nullopt;
    return region;
}

WindowShaper::WindowShaper(QWidget* window, const QPixmap& background)
    : QObject(window), window_(window), background_(background) {
    window_->installEventFilter(this);
    if (window_->isVisible()) apply();
}

bool WindowShaper::eventFilter(QObject* watched, QEvent* event) {
    // The show event comes before the window is mapped, so the desktop never sees it unshaped.
    if (watched == window_ && event->type() == QEvent::Show) apply();
    return QObject::eventFilter(watched, event);
}

void WindowShaper::apply() {
    Compositing compositing = desktop().compositing(QGuiApplication::platformName().toStdString());
    auto known = shapes_.find(compositing);
    if (known == shapes_.end()) known = shapes_.emplace(compositing, windowShape(background_, compositing)).first;
    if (known->second) {
        window_->setMask(*known->second);
    } else {
        window_->clearMask();
    }
}

}  // namespace pkv::gui
