// SPDX-License-Identifier: Apache-2.0
#include "gui/StatusLabel.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <string>

#include "gui/NewsView.h"
#include "gui/Styles.h"
#include "messages/Texts.h"
#include "settings/Settings.h"

namespace pkv::gui {
namespace {

constexpr int kStatusWidth = 187;
constexpr int kStatusHeight = StatusLabel::kHeight;
// Room below the status line, down to the login panel, for a text that fits in no other way.
constexpr int kStatusMostHeight = 150;
// The usual line height first; tighter ones, down to the font's own, only for texts that need them.
constexpr int kStatusLabelHeights[] = {25, 18, 15};

// Long words (addresses) get break opportunities after their dots and slashes: the line breaker does
// not split a host name, and it would run out of the label.
QString withBreakOpportunities(const QString& text) {
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    static const QRegularExpression longWord(QStringLiteral("\\S{20,}"));
    static const QRegularExpression breakAfter(QStringLiteral("(\\.|/(?!/))(?=\\S)"));
    QString out;
    qsizetype from = 0;
    auto addText = [&](const QString& part) {
        qsizetype at = 0;
        for (auto words = longWord.globalMatch(part); words.hasNext();) {
            auto word = words.next();
            out += part.mid(at, word.capturedStart() - at);
            out += word.captured().replace(breakAfter, QStringLiteral("\\1") + QChar(0x200B));
            at = word.capturedEnd();
        }
        out += part.mid(at);
    };
    for (auto tags = tag.globalMatch(text); tags.hasNext();) {
        auto t = tags.next();
        addText(text.mid(from, t.capturedStart() - from));
        out += t.captured();
        from = t.capturedEnd();
    }
    addText(text.mid(from));
    return out;
}

// The configured status page, wherever the text names it, as a link in a colour that reads on the
// dark background.
QString withStatusPageLink(const QString& text) {
    const QString address = QString::fromStdString(settings().StatusPageUrl);
    if (address.isEmpty() || !text.contains(address)) return text;
    QString link = QStringLiteral("<a href=\"%1\" style=\"color: #9fd3ff;\">%2</a>")
                       .arg(address.toHtmlEscaped(), address.toHtmlEscaped());
    return QString(text).replace(address, link);
}

}  // namespace

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
    resize(kStatusWidth, kStatusHeight);
    setStyleSheet(LABEL_CSS);
    setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    setWordWrap(true);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    setOpenExternalLinks(false);
    connect(this, &QLabel::linkHovered, this, [this](const QString& link) { hoveredLink_ = link; });
    // Only a web page is handed to the browser, as from the news.
    connect(this, &QLabel::linkActivated, this, [](const QString& link) {
        if (auto page = newsLinkTarget(QUrl(link), QString())) QDesktopServices::openUrl(*page);
    });
}

void StatusLabel::leaveEvent(QEvent* event) {
    hoveredLink_.clear();
    QLabel::leaveEvent(event);
}

void StatusLabel::setStatus(const QString& text, int room) {
    hoveredLink_.clear();
    QString body = withBreakOpportunities(withStatusPageLink(text));
    resize(kStatusWidth, kStatusHeight);
    for (int lineHeight : kStatusLabelHeights) {
        std::string format = "<p style='line-height: " + std::to_string(lineHeight) + "px;'>%s</p>";
        setText(QString::fromStdString(texts::fill(format, body.toStdString())));
        if (heightForWidth(kStatusWidth) <= std::min(room, kStatusHeight)) return;
    }
    // Past the room it was given, the tightest lines that still fit the label.
    for (int lineHeight : kStatusLabelHeights) {
        if (room >= kStatusHeight) break;
        std::string format = "<p style='line-height: " + std::to_string(lineHeight) + "px;'>%s</p>";
        setText(QString::fromStdString(texts::fill(format, body.toStdString())));
        if (heightForWidth(kStatusWidth) <= kStatusHeight) return;
    }
    resize(kStatusWidth, std::min(heightForWidth(kStatusWidth), kStatusMostHeight));
}

}  // namespace pkv::gui
