// SPDX-License-Identifier: Apache-2.0
// The window's shape on each kind of desktop: where the background picture is transparent the window
// neither shows (black without a compositing manager) nor takes the pointer (the strip below the frame
// would catch clicks and drags meant for the desktop). The desktop is played by a fake; the real one
// on a virtual X display, with and without a compositing manager, is in launcher-on-xvfb.sh.
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "platform/Display.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"

Q_DECLARE_METATYPE(pkv::Compositing)

using namespace pkv;
using namespace pkv::test;

namespace {

class FakeDesktop : public Desktop {
public:
    Compositing answer = Compositing::None;
    mutable std::vector<std::string> asked;

    Compositing compositing(const std::string& windowSystem) const override {
        asked.push_back(windowSystem);
        return answer;
    }
};

// Points of Background.png, in the window's pixels.
const QPoint kBody{450, 300};
const QPoint kEmblem{450, 520};                     // the round emblem below the frame
const QPoint kStrip{100, 640};                      // transparent, below the frame
const QPoint kBelowEmblem{450, 620};                // transparent
const QPoint kCorner{3, 3};                         // transparent, beside the rounded corner
const QPoint kShadow[] = {{200, 490}, {890, 300}};  // the soft shadow, 41 and 22 of 255 opaque

bool holdsWhole(const QRegion& region, const QRect& rect) { return (QRegion(rect) - region).isEmpty(); }

}  // namespace

class TestWindowShape : public QObject {
    Q_OBJECT
    TempDir base;
    FakeDesktop fake;

private slots:
    void initTestCase() { installGuiSettings(base.path()); }

    void shapeFollowsTheDesktop_data() {
        QTest::addColumn<Compositing>("compositing");
        QTest::addColumn<bool>("shaped");
        QTest::addColumn<bool>("shadowShows");
        QTest::newRow("X11 without a compositing manager") << Compositing::None << true << false;
        QTest::newRow("X11 with a compositing manager, Wayland") << Compositing::Blended << true << true;
        QTest::newRow("Windows, macOS") << Compositing::Full << false << true;
    }
    void shapeFollowsTheDesktop() {
        QFETCH(Compositing, compositing);
        QFETCH(bool, shaped);
        QFETCH(bool, shadowShows);
        ScopedDesktop scoped(fake);
        fake.answer = compositing;
        Window w;
        const QRegion mask = w.frame->mask();
        if (!shaped) {
            QVERIFY(mask.isEmpty());
            return;
        }
        QVERIFY(mask.contains(kBody));
        QVERIFY(mask.contains(kEmblem));
        for (QPoint outside : {kStrip, kBelowEmblem, kCorner}) {
            QVERIFY2(!mask.contains(outside), qPrintable(QString("%1,%2").arg(outside.x()).arg(outside.y())));
        }
        for (QPoint shadow : kShadow) QCOMPARE(mask.contains(shadow), shadowShows);
        // No control is cut.
        for (QObject* child : w.panel->children()) {
            if (auto* widget = qobject_cast<QWidget*>(child)) {
                QVERIFY2(holdsWhole(mask, widget->geometry()), qPrintable(widget->metaObject()->className()));
            }
        }
    }

    // A compositing manager may start or stop while the launcher runs, for instance during the game.
    void desktopIsAskedAgainEachTimeTheWindowShows() {
        ScopedDesktop scoped(fake);
        fake.asked.clear();
        fake.answer = Compositing::None;
        Window w;
        QVERIFY(!w.frame->mask().contains(kShadow[0]));

        w.frame->hide();
        fake.answer = Compositing::Blended;
        w.frame->show();
        QVERIFY(w.frame->mask().contains(kShadow[0]));
        QVERIFY(!w.frame->mask().contains(kStrip));

        w.frame->hide();
        fake.answer = Compositing::Full;
        w.frame->show();
        QVERIFY(w.frame->mask().isEmpty());
        QCOMPARE(fake.asked, std::vector<std::string>(3, "offscreen"));
    }

    // The panel then has no picture but all its controls: nothing of it may be cut away.
    void backgroundThatCannotBeLoadedLeavesTheWindowWhole() {
        namespace fs = std::filesystem;
        TempDir fixture;
        fs::copy(fs::path(PKV_SOURCE_DIR) / "resources", fs::path(fixture.path()) / "resources",
                 fs::copy_options::recursive);
        fs::remove(fs::path(fixture.path()) / "resources" / "Background.png");
        fs::remove(fs::path(fixture.path()) / "resources" / "Background@2x.png");
        FakePlatform platform;
        platform.env["RESOURCES_BASE"] = fixture.path();
        platform.env["PATCHER_BASE"] = base.path();
        BuildInfo build = BuildInfo::compiledIn();
        build.hosts.site = "127.0.0.1:9";
        build.packaged = false;
        installSettings(Settings(build, platform));

        ScopedDesktop scoped(fake);
        fake.answer = Compositing::None;
        {
            Window w;
            QVERIFY(w.panel->pixmap(Qt::ReturnByValue).isNull());
            QVERIFY(w.frame->mask().isEmpty());
        }
        installGuiSettings(base.path());
    }

    void windowSystemsAnswerAsTheyDraw_data() {
        QTest::addColumn<QString>("windowSystem");
        QTest::addColumn<Compositing>("expected");
        QTest::newRow("wayland") << "wayland" << Compositing::Blended;
        QTest::newRow("wayland-egl") << "wayland-egl" << Compositing::Blended;
        QTest::newRow("windows") << "windows" << Compositing::Full;
        QTest::newRow("cocoa") << "cocoa" << Compositing::Full;
        QTest::newRow("offscreen") << "offscreen" << Compositing::Full;
        // The display cannot be asked: the common desktop, which blends, is assumed.
        QTest::newRow("xcb, display unreachable") << "xcb" << Compositing::Blended;
    }
    void windowSystemsAnswerAsTheyDraw() {
        QFETCH(QString, windowSystem);
        QFETCH(Compositing, expected);
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":197");  // no server there
        const Compositing answer = Desktop().compositing(windowSystem.toStdString());
        if (display.isNull()) qunsetenv("DISPLAY");
        else qputenv("DISPLAY", display);
        QCOMPARE(answer, expected);
    }
};

PKV_GUI_TEST_MAIN(TestWindowShape)

#include "WindowShapeTest.moc"
