// SPDX-License-Identifier: Apache-2.0
#include "gui/StandardDensityStyle.h"

#include <QImage>
#include <QStyleOption>
#include <QWidget>

namespace pkv::gui {
namespace {

// Replaces the font metrics in a style option by ones of 96 dots per inch before the base style
// sees it. The overrides below hand their base call as a lambda to atStandardDensity, which
// decides whether the widget is concerned and copies the option as its concrete type. Measuring,
// hit testing and drawing share this path, so they agree on where a control's parts lie.
constexpr int kStandardDpi = 96;

// Font metrics as a device of the standard density reports them. The window's fonts are sized in
// pixels, so only the density that the style scales its own measures by changes.
QFontMetrics standardMetrics(const QFont& font) {
    // Built on the first call and kept, since only its density matters. 96 / 0.0254 rounds to 3780
    // dots per metre, which converts back to 96 dots per inch.
    static QImage device = [] {
        QImage image(1, 1, QImage::Format_ARGB32);
        const int dotsPerMeter = qRound(kStandardDpi / 0.0254);
        image.setDotsPerMeterX(dotsPerMeter);
        image.setDotsPerMeterY(dotsPerMeter);
        return image;
    }();
    return QFontMetrics(font, &device);
}

// Option must be the class that option->type stands for: the cast relies on it, and copying as a
// base class would cut off fields the style goes on to read. The caller's option stays unchanged,
// and the copy lives only until the call returns.
template <typename Option, typename Call>
auto withStandardMetrics(const QStyleOption* option, const QWidget* widget, Call& call) {
    Option copy(*static_cast<const Option*>(option));
    copy.fontMetrics = standardMetrics(widget->font());
    return call(&copy);
}

}  // namespace

// The window is watched, not owned: once it is destroyed the pointer reads null, no widget matches
// it, and options pass through unchanged.
StandardDensityStyle::StandardDensityStyle(const QWidget* window) : window_(window) {}

// The style reads the density from the option's font metrics. An option of a kind the window's widgets
// do not use is passed on as it is.
template <typename Call>
auto StandardDensityStyle::atStandardDensity(const QStyleOption* option, const QWidget* widget, Call call) const {
    // The null tests come first because the later ones dereference both pointers. A measure asked
    // for without an option therefore keeps the base style's own density.
    if (!option || !widget || widget->window() != window_.data() || option->fontMetrics.fontDpi() == kStandardDpi) {
        return call(option);
    }
    // A new case needs the option class matching its type value.
    switch (option->type) {
        case QStyleOption::SO_Default: return withStandardMetrics<QStyleOption>(option, widget, call);
        case QStyleOption::SO_FocusRect: return withStandardMetrics<QStyleOptionFocusRect>(option, widget, call);
        case QStyleOption::SO_Button: return withStandardMetrics<QStyleOptionButton>(option, widget, call);
        case QStyleOption::SO_Frame: return withStandardMetrics<QStyleOptionFrame>(option, widget, call);
        case QStyleOption::SO_ProgressBar: return withStandardMetrics<QStyleOptionProgressBar>(option, widget, call);
        case QStyleOption::SO_ViewItem: return withStandardMetrics<QStyleOptionViewItem>(option, widget, call);
        case QStyleOption::SO_Complex: return withStandardMetrics<QStyleOptionComplex>(option, widget, call);
        case QStyleOption::SO_Slider: return withStandardMetrics<QStyleOptionSlider>(option, widget, call);
        case QStyleOption::SO_ComboBox: return withStandardMetrics<QStyleOptionComboBox>(option, widget, call);
        default: return call(option);
    }
}

namespace {

// Undoes the widening to QStyleOption in the lambdas of the complex-control overrides. They start
// from a QStyleOptionComplex, and the copy keeps its concrete class, so the downcast holds; null
// stays null.
const QStyleOptionComplex* complex(const QStyleOption* option) {
    return static_cast<const QStyleOptionComplex*>(option);
}

}  // namespace

// The qualified QProxyStyle call goes to the base implementation; an unqualified one would
// dispatch back here and recurse without end. The same holds for the overrides below.
int StandardDensityStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    return atStandardDensity(option, widget,
                             [&](const QStyleOption* o) { return QProxyStyle::pixelMetric(metric, o, widget); });
}

QSize StandardDensityStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                             const QWidget* widget) const {
    return atStandardDensity(
        option, widget, [&](const QStyleOption* o) { return QProxyStyle::sizeFromContents(type, o, size, widget); });
}

QRect StandardDensityStyle::subElementRect(SubElement element, const QStyleOption* option,
                                           const QWidget* widget) const {
    return atStandardDensity(option, widget,
                             [&](const QStyleOption* o) { return QProxyStyle::subElementRect(element, o, widget); });
}

QRect StandardDensityStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                           const QWidget* widget) const {
    return atStandardDensity(option, widget, [&](const QStyleOption* o) {
        return QProxyStyle::subControlRect(control, complex(o), sub, widget);
    });
}

// Needs the same metrics as subControlRect and drawComplexControl, or a press near the edge of an
// arrow would be credited to a different part than the one drawn there.
QStyle::SubControl StandardDensityStyle::hitTestComplexControl(ComplexControl control,
                                                               const QStyleOptionComplex* option, const QPoint& point,
                                                               const QWidget* widget) const {
    return atStandardDensity(option, widget, [&](const QStyleOption* o) {
        return QProxyStyle::hitTestComplexControl(control, complex(o), point, widget);
    });
}

void StandardDensityStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                         const QWidget* widget) const {
    atStandardDensity(option, widget,
                      [&](const QStyleOption* o) { QProxyStyle::drawPrimitive(element, o, painter, widget); });
}

// Only the option changes: the painter keeps its own font and device.
void StandardDensityStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                       const QWidget* widget) const {
    atStandardDensity(option, widget,
                      [&](const QStyleOption* o) { QProxyStyle::drawControl(element, o, painter, widget); });
}

void StandardDensityStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                              QPainter* painter, const QWidget* widget) const {
    atStandardDensity(option, widget, [&](const QStyleOption* o) {
        QProxyStyle::drawComplexControl(control, complex(o), painter, widget);
    });
}

}  // namespace pkv::gui
