// SPDX-License-Identifier: Apache-2.0
// The window at device pixel ratio 2, reached in either of the two ways Qt offers: QT_SCALE_FACTOR
// scales every screen, QT_SCREEN_SCALE_FACTORS a screen of its own. Qt divides the screen's logical
// DPI by the second, so text sized in points and controls that the style sizes by the DPI used to come
// out at half size under it. Qt reads the variables once, at start: the test draws the window in a
// child process of its own for each, and compares what the children drew.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProgressBar>
#include <QTest>
#include <QTextStream>

#include <cstdlib>
#include <functional>
#include <map>

#include "GuiTestSupport.h"
#include "gui/NewsView.h"

using namespace pkv;
using namespace pkv::test;

namespace {

// Like the site's page: a heading and paragraphs in the view's own size, and one the page sizes in points.
const char* kNewsPage =
    "<html><body style=\"color: #e8e0c8;\"><h3>Version 42 is out</h3>"
    "<p>The harbour guild has taken over the old docks. <a style=\"color: #f0c060;\" href=\"/news/guild\">Read "
    "more</a></p><p style=\"font-size: 10pt;\">Spring festival: every event of the week on one page.</p>"
    "<p>An older story about the lighthouse keeper and the long winter.</p></body></html>";

// The smallest rectangle holding every pixel that differs between two pictures of one size.
QRect differingPixels(const QImage& a, const QImage& b) {
    QImage x = a.convertToFormat(QImage::Format_ARGB32);
    QImage y = b.convertToFormat(QImage::Format_ARGB32);
    QRect box;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            if (x.pixel(col, row) != y.pixel(col, row)) box |= QRect(col, row, 1, 1);
        }
    }
    return box;
}

// Child: draws the window, writes <dir>/parts.txt (each text's inked rectangle, in device pixels, as
// "name x y width height") and <dir>/window.png (the whole window, every text shown).
int drawWindow(const QString& dir) {
    TempDir base;
    installGuiSettings(base.path());
    Window w;
    w.panel->setFocus();  // no blinking text cursor in the pictures
    w.panel->rememberMe->setChecked(true);
    w.panel->progress->show();
    w.panel->progress->setValue(40);

    // What a text inks: the panel drawn with it and without it.
    auto ink = [&](QWidget* area, const std::function<void(bool)>& show) {
        show(true);
        QImage with = w.panel->grab(area->geometry()).toImage();
        show(false);
        QImage without = w.panel->grab(area->geometry()).toImage();
        show(true);
        return differingPixels(with, without);
    };
    std::map<QString, QRect> parts;
    parts["news"] = ink(w.panel->news, [&](bool on) { w.panel->news->showPage(on ? kNewsPage : ""); });
    parts["account name"] =
        ink(w.panel->ubox, [&](bool on) { w.panel->ubox->setEditText(on ? "Wilhelmina Quigg" : ""); });
    parts["check box"] = ink(w.panel->rememberMe, [&](bool on) { w.panel->rememberMe->setVisible(on); });
    parts["progress"] = ink(w.panel->progress, [&](bool on) { w.panel->progress->setTextVisible(on); });
    parts["status line"] =
        ink(w.panel->label, [&](bool on) { w.panel->SetStatusLabel(on ? "Checking for updates" : ""); });

    QFile file(dir + "/parts.txt");
    if (!file.open(QIODevice::WriteOnly)) return 1;
    QTextStream out(&file);
    out << "ratio " << w.panel->devicePixelRatioF() << "\n";
    for (const auto& [name, r] : parts)
        out << name << "|" << r.x() << " " << r.y() << " " << r.width() << " " << r.height() << "\n";
    return w.panel->grab().save(dir + "/window.png") ? 0 : 1;
}

struct Drawing {
    double ratio = 0;
    std::map<QString, QRect> parts;
    QImage window;
};

}  // namespace

class TestTextScale : public QObject {
    Q_OBJECT
    TempDir out;
    std::map<QString, Drawing> drawings;  // by the variable set: "", QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS

    bool draw(const QString& variable) {
        const QString dir = QString::fromStdString(out.path()) + "/" + (variable.isEmpty() ? "none" : variable);
        QDir().mkpath(dir);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_SCALE_FACTOR");
        env.remove("QT_SCREEN_SCALE_FACTORS");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (!variable.isEmpty()) env.insert(variable, "2");
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--draw", dir});
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
            return false;
        }
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) return false;

        Drawing d;
        QFile file(dir + "/parts.txt");
        if (!file.open(QIODevice::ReadOnly)) return false;
        QTextStream in(&file);
        d.ratio = in.readLine().section(' ', 1).toDouble();
        while (!in.atEnd()) {
            const QString line = in.readLine();
            const QStringList n = line.section('|', 1).split(' ');
            d.parts[line.section('|', 0, 0)] = QRect(n[0].toInt(), n[1].toInt(), n[2].toInt(), n[3].toInt());
        }
        d.window = QImage(dir + "/window.png");
        drawings[variable] = d;
        return true;
    }

private slots:
    void initTestCase() {
        for (const char* variable : {"", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS"}) {
            QVERIFY2(draw(variable), variable);
        }
        QCOMPARE(drawings[""].ratio, 1.0);
        QCOMPARE(drawings["QT_SCALE_FACTOR"].ratio, 2.0);
        QCOMPARE(drawings["QT_SCREEN_SCALE_FACTORS"].ratio, 2.0);
    }

    void everyTextIsTheSameSizeWhicheverVariableScales() {
        const Drawing& global = drawings["QT_SCALE_FACTOR"];
        const Drawing& screen = drawings["QT_SCREEN_SCALE_FACTORS"];
        QCOMPARE(int(screen.parts.size()), 5);
        QStringList unlike;
        for (const auto& [name, r] : global.parts) {
            const QRect s = screen.parts.at(name);
            QVERIFY2(!r.isEmpty(), qPrintable(name + " drew nothing"));
            if (s.size() != r.size()) {
                unlike << QString("%1 %2x%3 under QT_SCREEN_SCALE_FACTORS, %4x%5 under QT_SCALE_FACTOR")
                              .arg(name)
                              .arg(s.width())
                              .arg(s.height())
                              .arg(r.width())
                              .arg(r.height());
            }
        }
        QVERIFY2(unlike.isEmpty(), qPrintable(unlike.join("; ")));
    }

    // Not merely alike: both twice the size at ratio 1 (glyphs are hinted at each size, so within a few
    // pixels).
    void scaledTextIsTwiceTheSize() {
        const Drawing& plain = drawings[""];
        for (const auto& [name, r] : drawings["QT_SCALE_FACTOR"].parts) {
            const QRect p = plain.parts.at(name);
            auto near = [](int scaled, int single) {
                return std::abs(scaled - 2 * single) <= std::max(4, scaled / 12);
            };
            QVERIFY2(near(r.width(), p.width()) && near(r.height(), p.height()),
                     qPrintable(QString("%1: %2x%3 at ratio 2, %4x%5 at ratio 1")
                                    .arg(name)
                                    .arg(r.width())
                                    .arg(r.height())
                                    .arg(p.width())
                                    .arg(p.height())));
        }
    }

    // The check box's box, the user box's arrow and the news view's scroll bar as well as the text.
    void theWindowLooksTheSameWhicheverVariableScales() {
        const QImage& global = drawings["QT_SCALE_FACTOR"].window;
        const QImage& screen = drawings["QT_SCREEN_SCALE_FACTORS"].window;
        QCOMPARE(global.size(), QSize(1800, 1360));
        QCOMPARE(screen.size(), global.size());
        const QRect differing = differingPixels(global, screen);
        QVERIFY2(differing.isEmpty(), qPrintable(QString("the pictures differ in (%1, %2) %3x%4, device pixels")
                                                     .arg(differing.x())
                                                     .arg(differing.y())
                                                     .arg(differing.width())
                                                     .arg(differing.height())));
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    gui::LauncherApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--draw") return drawWindow(QString::fromLocal8Bit(argv[2]));
    TestTextScale test;
    return QTest::qExec(&test, argc, argv);
}

#include "TextScaleTest.moc"
