// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QApplication>

#include <exception>
#include <functional>

namespace pkv::gui {

// The GUI thread's global failure hook: once installed, every failure that escapes a Qt handler
// (event handlers, slots, timers) is handed to it instead of unwinding through the event loop.
using FailureHook = std::function<void(std::exception_ptr)>;
void installFailureHook(FailureHook hook);
// Removes the hook (a panel that goes away takes its hook with it).
void removeFailureHook();
bool hasFailureHook();
// Hands the failure to the hook; false when none is installed.
bool routeToFailureHook(std::exception_ptr failure);

// Runs one of our Qt handlers. A failure goes to the hook right here, before it could unwind through
// Qt's own frames, which are not built to be unwound; without a hook it passes on.
template <typename Handler>
void guarded(Handler&& handler) {
    try {
        handler();
    } catch (...) {
        if (!routeToFailureHook(std::current_exception())) throw;
    }
}

// Makes the application object, once it is made, scale the window as the desktop asks (its DPI, as
// GNOME's and XFCE's scaling set it): call before making it. Returns `argc`, to be called in place.
int& followDesktopScale(int& argc);

// Start-up failed before the window could tell the player: shows the same text in an error box when
// a display is available, so that a launcher started from a desktop menu does not end unseen.
void showStartupFailure(int& argc, char** argv, const QString& text);

// The launcher's application object: its event dispatch sends any failure that still escapes a handler
// to the hook.
class LauncherApplication : public QApplication {
    Q_OBJECT
public:
    LauncherApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The console's interrupt key reaches the failure hook as a KeyboardInterrupt, on the GUI thread.
    void watchConsoleInterrupt();
};

}  // namespace pkv::gui
