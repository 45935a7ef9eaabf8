// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QProgressBar>

namespace pkv::gui {

// The patch progress bar with its percentage readable at every value: the text is white over the
// filled part and dark over the empty part, which is as light as the text would otherwise be.
class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent);

    static inline const QColor kTextOverEmpty{0x18, 0x18, 0x18};

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace pkv::gui
