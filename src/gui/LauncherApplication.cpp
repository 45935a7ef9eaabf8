// SPDX-License-Identifier: Apache-2.0
#include "gui/LauncherApplication.h"

#include <QMessageBox>
#include <QTimer>

#include <memory>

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

LauncherApplication::LauncherApplication(int& argc, char** argv) : QApplication(argc, argv) {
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
    if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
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
