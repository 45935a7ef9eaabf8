// SPDX-License-Identifier: Apache-2.0
#include "gui/LauncherApplication.h"

#include <QMessageBox>
#include <QTimer>

#include <memory>
#include <string>

#include "messages/Texts.h"
#include "platform/ConsoleInterrupt.h"
#include "platform/Display.h"
#include "platform/Platform.h"
#include "settings/BuildConfig.h"

namespace pkv::gui {
namespace {

FailureHook& hookSlot() {
    static FailureHook hook;
    return hook;
}

// The interrupt is looked for as often as the window polls its messages.
constexpr int kInterruptCheckMs = 100;

}  // namespace

void installFailureHook(FailureHook hook) { hookSlot() = std::move(hook); }
void removeFailureHook() { hookSlot() = nullptr; }
bool hasFailureHook() { return static_cast<bool>(hookSlot()); }

bool routeToFailureHook(std::exception_ptr failure) {
    if (!hookSlot()) return false;
    // A copy: the hook may replace itself while it runs.
    FailureHook hook = hookSlot();
    hook(std::move(failure));
    return true;
}

int& followDesktopScale(int& argc) {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 scales by the desktop's Xft.dpi on X11, and by nothing else there. Qt 5 does so once asked,
    // but without Xft.dpi it would take the screen's physical DPI (1.04 on a 100 DPI screen): asked only
    // when the desktop sets one. The scale stays as the desktop asks (144 is 1.5), as under Qt 6.
    const Platform& os = platform();
    std::string qpa = os.environment("QT_QPA_PLATFORM").value_or("");
    bool x11 = qpa.empty() || qpa.rfind("xcb", 0) == 0;
    if (x11 && !os.environment("DISPLAY").value_or("").empty() && xResourcesDpi()) {
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    }
#endif
    return argc;
}

LauncherApplication::LauncherApplication(int& argc, char** argv) : QApplication(followDesktopScale(argc), argv) {
    // Wayland names the window by this ID; the desktop entry is named after it.
    setDesktopFileName(QStringLiteral(PKV_APP_ID));
}

bool LauncherApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Before the hook exists (while the window is built) the failure ends start-up instead.
        if (!routeToFailureHook(std::current_exception())) throw;
        return false;
    }
}

void showStartupFailure(int& argc, char** argv, const QString& text) {
    if (!graphicalDisplayAvailable(platform())) return;
    std::unique_ptr<QApplication> own;
    if (!QApplication::instance()) own = std::make_unique<QApplication>(followDesktopScale(argc), argv);
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(texts::GUI_Error), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void LauncherApplication::watchConsoleInterrupt() {
    pkv::watchConsoleInterrupt();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [] {
        if (takeConsoleInterrupt()) guarded([] { throw KeyboardInterrupt(); });
    });
    timer->start(kInterruptCheckMs);
}

}  // namespace pkv::gui
