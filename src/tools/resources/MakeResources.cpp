// SPDX-License-Identifier: Apache-2.0
// Draws the launcher's pictures: the window background, the three image buttons and the window
// icons. Run by scripts/make-resources; every picture is drawn from code so it can be redrawn.
// The background and the buttons are also drawn at twice the size ("name@2x.png", the same picture
// in logical pixels) for screens of device pixel ratio 2 and above.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTextStream>

#include <cmath>

#include "HelpText.h"

namespace {

// The three golds are the stops of goldGradient, light at the top and dark at the bottom.
// kGoldDark also draws the thin outlines and the quill's shaft in seal().
const QColor kGold(0xe0, 0xb8, 0x5c);
const QColor kGoldDark(0x8a, 0x64, 0x22);
const QColor kGoldLight(0xff, 0xe6, 0xa6);

// A transparent picture of w × h logical pixels; the painter draws in logical pixels at any scale.
QImage canvas(int w, int h, int scale) {
    // The buffer is in device pixels: canvas(900, 680, 2) allocates 1800 × 1360, while the ratio
    // set below keeps the painter's coordinates at 900 × 680. A new QImage holds undefined pixels,
    // so the transparent fill is needed before anything is drawn.
    QImage image(w * scale, h * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    return image;
}

void antialias(QPainter& p) { p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform); }

// The two positions are painter coordinates, not fractions of a shape, so each caller passes the
// top and bottom of what it paints. Above and below them the end colours simply continue. Only the
// vertical span counts, which is why x is 0 at both ends.
QLinearGradient goldGradient(double top, double bottom) {
    QLinearGradient g(0, top, 0, bottom);
    g.setColorAt(0.0, kGoldLight);
    g.setColorAt(0.45, kGold);
    g.setColorAt(1.0, kGoldDark);
    return g;
}

// A soft shadow: the shape drawn several times, growing and fading.
void shadow(QPainter& p, const QPainterPath& shape, QPointF offset, int spread, int alpha) {
    p.save();
    p.translate(offset);
    // A stroke is centred on the outline, so a width of i * 2 reaches i pixels outwards. Points
    // near the shape lie under all the strokes and points further out under fewer, which makes the
    // fade. The division is between integers: alpha 110 over spread 10 gives 11 a stroke, 150 over
    // 4 gives 37.
    for (int i = spread; i >= 1; --i) {
        p.setPen(QPen(QColor(0, 0, 0, alpha / spread), i * 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    }
    // The inside is darkened as well, so the shadow must be drawn before the shape that is to
    // cover it.
    p.fillPath(shape, QColor(0, 0, 0, alpha));
    p.restore();
}

// A recessed panel behind a group of controls: dark glass with a gold edge.
void panel(QPainter& p, const QRectF& r, double radius) {
    // The edges are drawn with drawPath, which also fills with the painter's current brush. The
    // caller must therefore come with no brush set, or the edge strokes would paint over the
    // glass. The pen is left changed on return.
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, QColor(6, 6, 18, 215));
    fill.setColorAt(1, QColor(10, 14, 30, 235));
    p.fillPath(path, fill);
    p.setPen(QPen(QColor(0, 0, 0, 140), 3));
    p.drawPath(path);
    // The gold line of 1.6 lies on the dark one of 3, leaving 0.7 of dark on either side.
    p.setPen(QPen(QBrush(goldGradient(r.top(), r.bottom())), 1.6));
    p.drawPath(path);
    QPainterPath inner;
    // The inner highlight has a radius 3 smaller than the panel's, so the radius passed in has to
    // be above 3; 16 and 14 give 13 and 11.
    inner.addRoundedRect(r.adjusted(4, 4, -4, -4), radius - 3, radius - 3);
    p.setPen(QPen(QColor(255, 230, 170, 38), 1));
    p.drawPath(inner);
}

void stars(QPainter& p, const QRectF& area, int count, quint32 seed) {
    // The fixed seed repeats the same sequence on each call, so the normal and the double-size
    // picture get the same stars. An extra draw from rng inside the loop would move all the stars
    // after it.
    QRandomGenerator rng(seed);
    p.save();
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        QPointF c(area.left() + rng.bounded(area.width()), area.top() + rng.bounded(area.height()));
        // The core radius runs from 0.4 to just under 1.7 and the opacity from 60 to 229. The disc
        // is drawn at three times the radius and fades to nothing at its edge, so a star has no
        // hard outline.
        double r = 0.4 + rng.bounded(1.3);
        int a = 60 + rng.bounded(170);
        QRadialGradient g(c, r * 3);
        g.setColorAt(0, QColor(255, 250, 230, a));
        g.setColorAt(1, QColor(255, 250, 230, 0));
        p.setBrush(g);
        p.drawEllipse(c, r * 3, r * 3);
    }
    p.restore();
}

// A four-pointed twinkle.
void twinkle(QPainter& p, QPointF c, double r, int alpha) {
    QPainterPath s;
    // Each side is a curve between two neighbouring points with the centre as its control point.
    // That pulls the sides inwards and leaves four thin spikes of length r.
    s.moveTo(c.x(), c.y() - r);
    s.quadTo(c.x(), c.y(), c.x() + r, c.y());
    s.quadTo(c.x(), c.y(), c.x(), c.y() + r);
    s.quadTo(c.x(), c.y(), c.x() - r, c.y());
    s.quadTo(c.x(), c.y(), c.x(), c.y() - r);
    p.fillPath(s, QColor(255, 244, 210, alpha));
}

// The ridge starts with a point on the line, followed by pairs of a control point and an end
// point. With 9 points, i takes 1, 3, 5 and 7, giving four curves that end on ridge[8]. The
// outline is then closed along the bottom of the area. The ridge must not be empty, since first()
// needs an element.
QPainterPath hills(const QRectF& area, const QVector<QPointF>& ridge) {
    QPainterPath path;
    path.moveTo(area.left(), area.bottom());
    path.lineTo(ridge.first());
    for (int i = 1; i + 1 < ridge.size(); i += 2) path.quadTo(ridge[i], ridge[i + 1]);
    path.lineTo(area.right(), area.bottom());
    path.closeSubpath();
    return path;
}

// Text as an outline can be shadowed, stroked and filled with a gradient like any other shape. The
// point is the left end of the baseline, not a top corner.
QPainterPath textPath(const QString& text, const QFont& font, QPointF baseline) {
    QPainterPath path;
    path.addText(baseline, font, text);
    return path;
}

// The round seal used for the window icon and at the foot of the window: gold ring, night-sky disc,
// a feather quill crossing a crescent moon.
void seal(QPainter& p, QPointF c, double r, bool detailed) {
    QPainterPath outer;
    outer.addEllipse(c, r, r);
    // Without detail the seal loses its shadow, its stars and the feather's barbs, and gets a
    // wider ring, because such fine parts would blur at small icon sizes.
    if (detailed) shadow(p, outer, QPointF(0, r * 0.04), 6, 90);
    p.fillPath(outer, goldGradient(c.y() - r, c.y() + r));
    double ring = r * (detailed ? 0.13 : 0.16);
    QPainterPath disc;
    disc.addEllipse(c, r - ring, r - ring);
    // The centre of the gradient sits above the disc's own, so the sky is lightest near the top.
    QRadialGradient sky(c - QPointF(0, r * 0.35), r * 1.2);
    sky.setColorAt(0, QColor(0x4a, 0x35, 0x9a));
    sky.setColorAt(0.6, QColor(0x26, 0x1a, 0x5e));
    sky.setColorAt(1, QColor(0x12, 0x0c, 0x30));
    p.fillPath(disc, sky);
    // Line widths follow the radius but have a lower limit. At r = 7.5 the factor alone would give
    // about 0.19 of a pixel, so 1.0 is used.
    p.setPen(QPen(kGoldDark, std::max(1.0, r * 0.025)));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r - ring, r - ring);
    p.drawEllipse(c, r - 0.5, r - 0.5);

    p.save();
    // The clip keeps the stars, which are scattered over the whole square around the seal, off the
    // gold ring. The restore at the end removes it together with the move and the turn made for
    // the quill.
    p.setClipPath(disc);
    if (detailed) {
        // The number of stars grows with the seal: 29 at radius 58 and 62 at radius 124.
        stars(p, QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), static_cast<int>(r / 2), 7);
    }
    // Crescent moon.
    double mr = r * 0.42;
    QPointF mc = c + QPointF(-r * 0.12, -r * 0.02);
    QPainterPath moon;
    moon.addEllipse(mc, mr, mr);
    QPainterPath bite;
    // The bite is a slightly smaller circle shifted up and to the right. It reaches past the
    // moon's edge there, so what remains is a crescent with its thick side at the lower left.
    bite.addEllipse(mc + QPointF(mr * 0.45, -mr * 0.25), mr * 0.85, mr * 0.85);
    moon = moon.subtracted(bite);
    p.fillPath(moon, goldGradient(mc.y() - mr, mc.y() + mr));
    // Quill: a curved vane with a shaft, lying across the disc.
    p.translate(c);
    // Moving first and turning second makes the quill turn about the seal's centre. From here on
    // it is drawn lying along the x axis, and the negative angle lifts its right end.
    p.rotate(-38);
    double quillLength = r * 0.95;
    QPainterPath vane;
    vane.moveTo(-quillLength * 0.55, 0);
    vane.cubicTo(-quillLength * 0.2, -r * 0.26, quillLength * 0.45, -r * 0.24, quillLength * 0.9, -r * 0.02);
    vane.cubicTo(quillLength * 0.45, r * 0.16, -quillLength * 0.15, r * 0.16, -quillLength * 0.55, 0);
    // This gradient lives in the turned coordinates, so the shading follows the feather instead of
    // the picture.
    QLinearGradient vg(0, -r * 0.25, 0, r * 0.2);
    vg.setColorAt(0, QColor(250, 248, 240));
    vg.setColorAt(1, QColor(190, 200, 225));
    p.fillPath(vane, vg);
    p.setPen(QPen(QColor(30, 20, 60, 160), std::max(0.8, r * 0.02)));
    p.drawPath(vane);
    p.setPen(QPen(kGoldDark, std::max(1.0, r * 0.035), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(-quillLength * 0.85, 0.0), QPointF(quillLength * 0.8, -r * 0.01));
    if (detailed) {
        p.setPen(QPen(QColor(120, 120, 160, 120), std::max(0.6, r * 0.01)));
        for (int i = 1; i < 9; ++i) {
            // Eight pairs of barbs start on the shaft, from -0.31 to 0.67 of the quill's length,
            // and lean towards the tip.
            double x = -quillLength * 0.45 + i * quillLength * 0.14;
            p.drawLine(QPointF(x, 0), QPointF(x + quillLength * 0.08, -r * 0.15));
            p.drawLine(QPointF(x, 0), QPointF(x + quillLength * 0.06, r * 0.1));
        }
    }
    p.restore();
    // The caller gets its painter back without pen or brush, so it must set both before drawing
    // anything more.
    p.setPen(Qt::NoPen);
}

QImage background(int scale) {
    // The picture is built from back to front, so the order of the steps decides what covers what.
    // The parts outside the frame, its shadow and the seal stay transparent.
    QImage image = canvas(900, 680, scale);
    QPainter p(&image);
    antialias(p);

    // The body spans 18 to 882 across and 28 to 478 down. The margin around it leaves room for the
    // shadow, which reaches 10 pixels out and is moved 6 down.
    const QRectF body(18, 28, 864, 450);
    QPainterPath shape;
    shape.addRoundedRect(body, 34, 34);
    shadow(p, shape, QPointF(0, 6), 10, 110);

    // Night sky over the Wickmoor.
    QLinearGradient sky(body.topLeft(), body.bottomLeft());
    sky.setColorAt(0.0, QColor(0x17, 0x10, 0x3a));
    sky.setColorAt(0.45, QColor(0x2b, 0x1d, 0x62));
    sky.setColorAt(0.8, QColor(0x1d, 0x3a, 0x6a));
    sky.setColorAt(1.0, QColor(0x12, 0x4a, 0x5c));
    p.fillPath(shape, sky);

    p.save();
    // The glow, the stars and the hills are painted over the full rectangle, and the clip cuts
    // them at the rounded corners. It has to end before the frame is drawn, because the frame's
    // strokes are centred on this edge and would lose their outer half.
    p.setClipPath(shape);
    QRadialGradient glow(QPointF(450, 250), 420);
    glow.setColorAt(0, QColor(140, 110, 255, 60));
    glow.setColorAt(1, QColor(140, 110, 255, 0));
    p.fillRect(body, glow);
    stars(p, body, 260, 20240131);
    // The first entry fixes the type of the list and the others convert to it. Each holds x, y and
    // the length of the spikes.
    for (auto [x, y, r] : {std::tuple{430.0, 70.0, 7.0},
                           {476.0, 132.0, 5.0},
                           {392.0, 250.0, 4.0},
                           {820.0, 140.0, 6.0},
                           {60.0, 120.0, 5.0},
                           {455.0, 300.0, 6.0}}) {
        twinkle(p, QPointF(x, y), r, 200);
    }
    // Moon behind the status panel.
    QRadialGradient halo(QPointF(640, 150), 150);
    halo.setColorAt(0, QColor(255, 236, 180, 70));
    halo.setColorAt(1, QColor(255, 236, 180, 0));
    p.fillRect(body, halo);

    // Rolling hills, far to near, and a lit tower on the far ridge.
    const QRectF land(body.left(), 330, body.width(), body.bottom() - 330);
    p.fillPath(hills(land, {{18, 400},
                            {120, 350},
                            {230, 372},
                            {340, 395},
                            {450, 360},
                            {560, 330},
                            {680, 362},
                            {780, 385},
                            {882, 352}}),
               QColor(0x1a, 0x2c, 0x55));
    QPainterPath tower;
    tower.addRect(QRectF(412, 318, 16, 48));
    tower.moveTo(408, 320);
    tower.lineTo(420, 292);
    tower.lineTo(432, 320);
    tower.closeSubpath();
    p.fillPath(tower, QColor(0x15, 0x22, 0x46));
    p.fillRect(QRectF(417, 330, 5, 8), QColor(255, 210, 120, 230));
    p.fillPath(
        hills(land, {{18, 440}, {150, 392}, {300, 420}, {420, 445}, {560, 405}, {700, 388}, {800, 420}, {882, 400}}),
        QColor(0x13, 0x22, 0x44));
    p.fillPath(hills(land, {{18, 470}, {200, 430}, {380, 462}, {520, 476}, {690, 440}, {800, 452}, {882, 430}}),
               QColor(0x0d, 0x17, 0x30));
    p.restore();

    // Gold frame.
    p.setPen(QPen(QColor(0, 0, 0, 160), 7));
    p.drawPath(shape);
    p.setPen(QPen(QBrush(goldGradient(body.top(), body.bottom())), 4));
    p.drawPath(shape);
    QPainterPath inner;
    inner.addRoundedRect(body.adjusted(9, 9, -9, -9), 27, 27);
    p.setPen(QPen(QColor(224, 184, 92, 90), 1.2));
    p.drawPath(inner);

    // Title.
    QFont titleFont("DejaVu Serif", 36, QFont::Bold);
    // The pixel size replaces the 36 points of the constructor, so the title keeps its place in
    // this fixed layout whatever the dots per inch.
    titleFont.setPixelSize(46);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    QPainterPath title = textPath("Pellwick Oskaval", titleFont, QPointF(58, 106));
    shadow(p, title, QPointF(0, 3), 4, 150);
    // The brown stroke comes before the gold fill, which covers its inner half and leaves a rim of
    // 1.6 around the letters. The pale line drawn last, one pixel higher, works as a highlight.
    p.setPen(QPen(QColor(40, 22, 6), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(title);
    p.fillPath(title, goldGradient(68, 108));
    p.setPen(QPen(QColor(255, 245, 210, 110), 0.8));
    p.drawPath(title.translated(0, -1));
    // Flourish under the title.
    p.setPen(QPen(QBrush(goldGradient(112, 120)), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(62, 118), QPointF(470, 118));
    twinkle(p, QPointF(480, 118), 6, 230);

    // Panels behind the news, the status line and the login controls.
    panel(p, QRectF(42, 158, 312, 206), 16);
    // The divider belongs to the first panel and stops 20 pixels short of its sides: 42 + 20 = 62
    // and 354 - 20 = 334.
    p.setPen(QPen(QColor(224, 184, 92, 110), 1));
    p.drawLine(QPointF(62, 204), QPointF(334, 204));
    panel(p, QRectF(532, 128, 218, 96), 14);
    panel(p, QRectF(500, 292, 334, 142), 16);
    QFont caption("DejaVu Sans", 8, QFont::Bold);
    caption.setPixelSize(10);
    caption.setLetterSpacing(QFont::AbsoluteSpacing, 2.2);
    p.setFont(caption);
    p.setPen(QColor(224, 184, 92, 220));
    p.drawText(QPointF(516, 313), "SIGN IN TO THE WICKMOOR");

    // Seal at the foot of the window.
    seal(p, QPointF(450, 486), 58, true);
    return image;
}

// Hover brightens the face and adds a glow. Depressed darkens it, moves it down a pixel and drops
// the shadow and the gloss, so the button looks pushed in.
enum class Look { Normal, Hover, Depressed };

// A round button: gold rim, coloured face, white symbol.
QImage roundButton(int size, int scale, const QColor& face, Look look,
                   const std::function<void(QPainter&, double)>& symbol) {
    QImage image = canvas(size, size, scale);
    QPainter p(&image);
    antialias(p);
    const double c = size / 2.0;
    const double down = look == Look::Depressed ? 1.0 : 0.0;
    // The 3 pixels around the rim hold the shadow, the hover glow and the one-pixel press. A size
    // of 42 gives c = 21 and r = 18.
    const double r = c - 3;
    QPainterPath rim;
    rim.addEllipse(QPointF(c, c + down), r, r);
    if (look != Look::Depressed) shadow(p, rim, QPointF(0, 1.5), 2, 120);
    if (look == Look::Hover) {
        QRadialGradient glow(QPointF(c, c), c);
        // Everything within 0.75 of the radius gets the first colour, but the rim painted next
        // hides it. On a 42 pixel button the rim ends at 18 / 21, about 0.86, so only the fading
        // outer part shows.
        glow.setColorAt(0.75, QColor(255, 220, 140, 120));
        glow.setColorAt(1.0, QColor(255, 220, 140, 0));
        p.fillRect(QRectF(0, 0, size, size), glow);
    }
    p.fillPath(rim, goldGradient(c - r, c + r));
    // The rim is 7 percent of the size, 2.94 for a button of 42 and 5.18 for one of 74; the
    // minimum of 2 matters only below 29 pixels.
    double ring = std::max(2.0, size * 0.07);
    // The arguments are percentages: lighter(145) makes the face 45 percent brighter, and
    // darker(135) divides its brightness by 1.35.
    QColor top = look == Look::Hover       ? face.lighter(145)
                 : look == Look::Depressed ? face.darker(135)
                                           : face.lighter(115);
    QColor bottom = look == Look::Depressed ? face.darker(190) : face.darker(150);
    QRadialGradient fill(QPointF(c, c - r * 0.5 + down), r * 1.6);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    QPainterPath faceDisc;
    faceDisc.addEllipse(QPointF(c, c + down), r - ring, r - ring);
    p.fillPath(faceDisc, fill);
    p.setPen(QPen(QColor(40, 24, 4, 200), 1));
    p.drawPath(faceDisc);
    if (look != Look::Depressed) {
        // Gloss on the upper half.
        QPainterPath gloss;
        gloss.addEllipse(QPointF(c, c - r * 0.38), (r - ring) * 0.72, (r - ring) * 0.42);
        // The gloss fades out exactly at the button's middle, so its lower edge is not seen.
        QLinearGradient g(0, c - r, 0, c);
        g.setColorAt(0, QColor(255, 255, 255, 90));
        g.setColorAt(1, QColor(255, 255, 255, 0));
        p.fillPath(gloss, g);
    }
    // The symbol draws around (0, 0) and is given the radius of the coloured face. Since the
    // origin carries the offset, a pressed button moves its symbol too.
    p.translate(c, c + down);
    symbol(p, r - ring);
    return image;
}

QImage xButton(Look look, int scale) {
    return roundButton(42, scale, QColor(0xb3, 0x2a, 0x3a), look, [](QPainter& p, double r) {
        double a = r * 0.42;
        // The dark strokes, a little wider and one pixel lower, come first and serve as the shadow
        // of the white cross.
        p.setPen(QPen(QColor(0, 0, 0, 90), r * 0.26, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(-a, -a + 1), QPointF(a, a + 1));
        p.drawLine(QPointF(a, -a + 1), QPointF(-a, a + 1));
        p.setPen(QPen(Qt::white, r * 0.22, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(-a, -a), QPointF(a, a));
        p.drawLine(QPointF(a, -a), QPointF(-a, a));
    });
}

QImage mButton(Look look, int scale) {
    return roundButton(42, scale, QColor(0x2f, 0x5c, 0xb0), look, [](QPainter& p, double r) {
        double a = r * 0.45;
        p.setPen(QPen(QColor(0, 0, 0, 90), r * 0.26, Qt::SolidLine, Qt::RoundCap));
        // The bar sits 22 percent of the face radius below the centre.
        p.drawLine(QPointF(-a, r * 0.22 + 1), QPointF(a, r * 0.22 + 1));
        p.setPen(QPen(Qt::white, r * 0.22, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(-a, r * 0.22), QPointF(a, r * 0.22));
    });
}

QImage goButton(Look look, int scale) {
    return roundButton(74, scale, QColor(0x2a, 0x9a, 0x4e), look, [](QPainter& p, double r) {
        QPainterPath arrow;
        double a = r * 0.5;
        // The base is closer to the centre than the tip, at -0.62a against a. This brings the
        // triangle's centre of gravity to -0.08a, so the arrow looks centred in the round face.
        arrow.moveTo(-a * 0.62, -a);
        arrow.lineTo(a * 1.0, 0);
        arrow.lineTo(-a * 0.62, a);
        arrow.closeSubpath();
        p.setPen(QPen(QColor(0, 0, 0, 90), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(arrow.translated(0, 1.5));
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The brush is set only now, so the shadow above is just an outline while the arrow is
        // filled. The round joins of the pen soften its corners.
        p.setBrush(Qt::white);
        p.drawPath(arrow);
    });
}

QImage icon(int size) {
    QImage image = canvas(size, size, 1);
    QPainter p(&image);
    antialias(p);
    // The margin is at least half a pixel: 16 gives a radius of 7.5 and 256 gives 124. Icons from
    // 64 pixels up are drawn with full detail.
    seal(p, QPointF(size / 2.0, size / 2.0), size / 2.0 - std::max(0.5, size / 64.0), size >= 64);
    return image;
}

bool save(const QImage& image, const QString& path) {
    // The result of mkpath is not looked at, because a directory that could not be made shows up
    // as a failed write just below.
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path, "PNG")) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The command line is read before Qt's, so asking for help draws nothing and needs no display.
    if (auto status = pkv::tools::checkInternalToolArguments(
            argc, argv, "pkv-make-resources", "<resources directory>",
            "Draws the launcher's pictures (background, buttons, icons) into the directory.", 1))
        return *status;
    // Qt chooses its platform plugin while the application object is constructed, so this must be
    // set before it. The object itself is needed for drawing text with fonts.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    // Qt's convention for high-density screens: the double-size picture sits beside the original.
    for (auto [scale, suffix] : {std::pair{1, ""}, std::pair{2, "@2x"}}) {
        ok &= save(background(scale), out + "/Background" + suffix + ".png");
        const std::pair<const char*, Look> looks[] = {
            {"normal", Look::Normal}, {"hover", Look::Hover}, {"depressed", Look::Depressed}};
        for (auto [name, look] : looks) {
            ok &= save(xButton(look, scale), out + "/XButton/" + name + suffix + ".png");
            ok &= save(mButton(look, scale), out + "/MButton/" + name + suffix + ".png");
            ok &= save(goButton(look, scale), out + "/GoButton/" + name + suffix + ".png");
        }
    }
    for (int size : {16, 32, 48, 64, 96, 128, 256}) {
        // Both places marked %2 take the size, as in "icon_16x16.png". Icons get no "@2x" twin
        // because each size is drawn as a picture of its own.
        ok &= save(icon(size), QString("%1/icons/icon_%2x%2.png").arg(out).arg(size));
    }
    return ok ? 0 : 1;
}
