// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QPointer>
#include <QProxyStyle>

namespace pkv::gui {

// The window's controls measured and drawn as at the standard density of 96 dots per inch, like its
// pictures and its text, which are sized in logical pixels. The desktop's style sizes check boxes,
// arrows and scroll bars by the screen's logical DPI, which a per-screen scale factor
// (QT_SCREEN_SCALE_FACTORS) divides: the controls would shrink beside text that does not. Widgets of
// other windows (boxes, pop-ups) keep the desktop's measures along with its fonts.
class StandardDensityStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Serves the widgets inside `window`; the style follows the application's.
    explicit StandardDensityStyle(const QWidget* window);

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override;
    SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option, const QPoint& point,
                                     const QWidget* widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;

private:
    template <typename Call>
    auto atStandardDensity(const QStyleOption* option, const QWidget* widget, Call call) const;

    QPointer<const QWidget> window_;
};

}  // namespace pkv::gui
