// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QLabel>
#include <QString>

namespace pkv::gui {

// The status line above the login controls: 187 by 75 pixels, white text centred at the top. A text
// too long for its lines gets tighter lines, and as a last resort the label grows down towards the
// login controls.
//
// The status page's address in a text is a link, which opens the page in the web browser.
class StatusLabel : public QLabel {
public:
    explicit StatusLabel(QWidget* parent);

    // The text is rendered as rich text inside a paragraph with 25-pixel lines, tighter when it needs them
    // to fit in `room` pixels from the top (less than the label's height where the progress bar covers
    // its lower part).
    void setStatus(const QString& text, int room = kHeight);

    static constexpr int kHeight = 75;

    // The pointer is over a link: a press there is the link's, not a drag of the window.
    bool overLink() const { return !hoveredLink_.isEmpty(); }

protected:
    void leaveEvent(QEvent* event) override;

private:
    QString hoveredLink_;
};

}  // namespace pkv::gui
