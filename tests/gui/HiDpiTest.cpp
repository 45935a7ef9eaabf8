// SPDX-License-Identifier: Apache-2.0
// The window's pictures on high-density screens. The test runs once per device pixel ratio:
// `test_gui_hidpi --scale N` starts the application with QT_SCALE_FACTOR=N. At ratio 2 the background
// and the button pictures are the double-size "@2x" files and are drawn at full resolution; at ratio 1
// they are the originals. The layout in logical pixels is the same at every ratio.
#include <QFile>
#include <QImageReader>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "GuiTestSupport.h"
#include "gui/ImageButton.h"
#include "platform/Display.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"

using namespace pkv;
using namespace pkv::test;

namespace {

int scaleFromArguments(int& argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--scale") {
            int scale = std::atoi(argv[i + 1]);
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            return scale;
        }
    }
    return 1;
}

int ratio = 1;

const QString sourceResources = QStringLiteral(PKV_SOURCE_DIR "/resources");

QSize fileSize(const QString& path) { return QImageReader(path).size(); }

// The largest difference of any channel between two pictures of one size, premultiplied.
int maxDifference(const QImage& a, const QImage& b) {
    QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (x.size() != y.size()) return 256;
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            worst = std::max({worst, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                              std::abs(qBlue(p[col]) - qBlue(q[col])), std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
        }
    }
    return worst;
}

// Settings whose resources are read from `resourcesBase`/resources.
void useResourcesFrom(const std::string& resourcesBase, const std::string& patcherBase) {
    FakePlatform platform;
    platform.env["RESOURCES_BASE"] = resourcesBase;
    platform.env["PATCHER_BASE"] = patcherBase;
    BuildInfo build = BuildInfo::compiledIn();
    build.hosts.site = "127.0.0.1:9";
    build.packaged = false;
    installSettings(Settings(build, platform));
}

struct ButtonPlace {
    const char* name;
    gui::ImageButton* button;
    QPoint position;
};

std::vector<ButtonPlace> buttonsOf(gui::LauncherPanel* p) {
    return {
        {"XButton", p->xButton, {740, 49}}, {"MButton", p->mButton, {685, 49}}, {"GoButton", p->goButton, {747, 345}}};
}

}  // namespace

class TestHiDpi : public QObject {
    Q_OBJECT
    TempDir base;

private slots:
    void initTestCase() {
        QCOMPARE(qApp->devicePixelRatio(), qreal(ratio));
        installGuiSettings(base.path());
    }

    void picturesMatchTheScreenAndLayoutStays() {
        Window w;
        QCOMPARE(w.frame->size(), QSize(900, 680));
        QCOMPARE(w.panel->geometry(), QRect(0, 0, 900, 680));
        QPixmap background = w.panel->pixmap(Qt::ReturnByValue);
        QCOMPARE(background.devicePixelRatio(), qreal(ratio));
        QCOMPARE(background.size(), QSize(900, 680) * ratio);

        for (const ButtonPlace& place : buttonsOf(w.panel)) {
            gui::ImageButton* b = place.button;
            const QSize logical = fileSize(sourceResources + "/" + place.name + "/normal.png");
            QVERIFY(!logical.isEmpty());
            QCOMPARE(b->geometry(), QRect(place.position, logical));
            for (const QPixmap* picture : {&b->normal, &b->hover, &b->depressed}) {
                QVERIFY2(picture->devicePixelRatio() == ratio, place.name);
                QCOMPARE(picture->size(), logical * ratio);
            }
        }
    }

    // What reaches the screen is the picture at the screen's density, pixel for pixel, not a smaller
    // one enlarged.
    void backgroundIsDrawnAtFullResolution() {
        Window w;
        const QRect title(58, 60, 420, 60);  // the painted title; no widget lies over it
        QImage drawn = w.panel->grab(title).toImage();
        QCOMPARE(drawn.size(), title.size() * ratio);

        const QString sharpFile = ratio == 1 ? "/Background.png" : "/Background@2x.png";
        QImage sharp = QImage(sourceResources + sharpFile).copy(QRect(title.topLeft() * ratio, title.size() * ratio));
        QVERIFY2(maxDifference(drawn, sharp) <= 2, qPrintable(QString::number(maxDifference(drawn, sharp))));
        if (ratio > 1) {
            QImage enlarged = QImage(sourceResources + "/Background.png").copy(title).scaled(title.size() * ratio);
            QVERIFY(maxDifference(drawn, enlarged) > 40);
        }
    }

    // Without a compositing manager the window keeps the picture's opaque part: the same logical area at
    // every ratio, measured on the double-size picture at ratio 2.
    void windowShapeIsTheSameAtEveryRatio() {
        struct WithoutCompositor : Desktop {
            Compositing compositing(const std::string&) const override { return Compositing::None; }
        } withoutCompositor;
        ScopedDesktop scoped(withoutCompositor);
        Window w;
        const QRegion mask = w.frame->mask();
        const QRect bounds = mask.boundingRect();
        const QRect atRatio1(15, 25, 870, 521);  // the original picture's pixels at least half opaque
        auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
        QVERIFY2(
            near(bounds.left(), atRatio1.left()) && near(bounds.top(), atRatio1.top()) &&
                near(bounds.right(), atRatio1.right()) && near(bounds.bottom(), atRatio1.bottom()),
            qPrintable(
                QString("(%1, %2) %3x%4").arg(bounds.x()).arg(bounds.y()).arg(bounds.width()).arg(bounds.height())));
        QVERIFY(mask.contains(QPoint(450, 300)));
        QVERIFY(mask.contains(QPoint(450, 520)));   // the emblem below the frame
        QVERIFY(!mask.contains(QPoint(100, 640)));  // the transparent strip
    }

    // Resources from an older launcher, or a damaged double-size file: the original picture is used.
    void doubleSizePictureMissingOrUnreadableFallsBackToOriginal_data() {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("missing") << false;
        QTest::newRow("unreadable") << true;
    }
    void doubleSizePictureMissingOrUnreadableFallsBackToOriginal() {
        QFETCH(bool, unreadable);
        TempDir fixture;
        namespace fs = std::filesystem;
        fs::copy(sourceResources.toStdString(), fs::path(fixture.path()) / "resources", fs::copy_options::recursive);
        for (const char* name : {"Background@2x.png", "GoButton/normal@2x.png"}) {
            fs::path path = fs::path(fixture.path()) / "resources" / name;
            fs::remove(path);
            if (unreadable) {
                QFile f(QString::fromStdString(path.string()));
                QVERIFY(f.open(QIODevice::WriteOnly) && f.write("not a picture") > 0);
            }
        }
        useResourcesFrom(fixture.path(), base.path());
        {
            Window w;
            QPixmap background = w.panel->pixmap(Qt::ReturnByValue);
            QCOMPARE(background.devicePixelRatio(), 1.0);
            QCOMPARE(background.size(), QSize(900, 680));
            gui::ImageButton* go = w.panel->goButton;
            QCOMPARE(go->normal.devicePixelRatio(), 1.0);
            QCOMPARE(go->geometry(), QRect(QPoint(747, 345), fileSize(sourceResources + "/GoButton/normal.png")));
            // The pictures that are there are still taken at the screen's density.
            QCOMPARE(go->hover.devicePixelRatio(), qreal(ratio));
        }
        installGuiSettings(base.path());
    }
};

int main(int argc, char** argv) {
    ratio = scaleFromArguments(argc, argv);
    qputenv("QT_SCALE_FACTOR", QByteArray::number(ratio));
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    gui::LauncherApplication app(argc, argv);
    TestHiDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "HiDpiTest.moc"
