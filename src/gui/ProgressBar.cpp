// SPDX-License-Identifier: Apache-2.0
#include "gui/ProgressBar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>

namespace pkv::gui {

// Paints the bar through the style with its text switched off, then draws the label twice at the
// same place, clipped first to the filled part and then to the rest. The two clips never overlap,
// so a letter on the boundary shows both colours.
ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {}

void ProgressBar::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.textVisible = false;
    painter.drawControl(QStyle::CE_ProgressBar, option);
    if (!isTextVisible()) return;

    // The filled part as the style draws it, so the text changes colour where the fill ends.
    QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    qint64 span = qint64(maximum()) - minimum();
    qint64 done = qint64(value()) - minimum();
    // With contents 200 wide, a range of 0 to 100 and value 37, the fill is 74. An empty range or
    // a value below the minimum gives 0, leaving the whole label dark.
    int filledWidth = span > 0 && done > 0 ? int(contents.width() * done / span) : 0;
    QRect filled(contents.left(), rect().top(), filledWidth, rect().height());
    if (layoutDirection() == Qt::RightToLeft) filled.moveRight(contents.right());
    QRegion empty = QRegion(rect()) - filled;

    QString label = text();
    painter.setFont(font());
    painter.setClipRegion(filled);
    painter.setPen(palette().color(QPalette::Text));  // the window's white
    painter.drawText(rect(), Qt::AlignCenter, label);
    painter.setClipRegion(empty);
    painter.setPen(kTextOverEmpty);
    painter.drawText(rect(), Qt::AlignCenter, label);
}

}  // namespace pkv::gui
