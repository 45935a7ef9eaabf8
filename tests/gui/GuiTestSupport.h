// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gui/LauncherApplication.h"
#include "gui/LauncherFrame.h"
#include "gui/LauncherPanel.h"
#include "messages/MessageQueue.h"
#include "savedlogins/LoginStore.h"
#include "support/TempDir.h"

namespace pkv::test {

// Settings for window tests: resources from the source tree, the base directory a fresh temporary
// directory, and the news site at `siteHost` (by default a loopback port nobody listens on), trusted
// through `extraCaFile`.
void installGuiSettings(const std::string& patcherBase, const std::string& siteHost = "127.0.0.1:9",
                        const std::string& extraCaFile = "");

// An in-memory saved-login store that records what is asked of it and can be told to fail.
class FakeLoginStore : public LoginStore {
public:
    SavedLogins logins;
    // Names that have an entry but whose cookie cannot be found.
    std::vector<std::string> missingCookies;
    bool failLookups = false;
    std::vector<std::string> calls;  // "select:a", "remove:a", "save:a", "cookie:a", "get"
    int writes = 0;

    SavedLogins get_saved_logins() override;
    std::optional<std::string> get_cookie_for_login(const std::string& username) override;
    bool save_login(const std::string& username, const std::string& cookie) override;
    bool remove_login(const std::string& username) override;
    void select_login(const std::string& username) override;
};

SavedLogins savedLogins(std::vector<std::pair<std::string, std::optional<std::string>>> pairs, int selected = -1);

// A built window with its two queues and store.
struct Window {
    MessageQueue toGui;
    InputQueue toWorker;
    FakeLoginStore store;
    std::unique_ptr<gui::LauncherFrame> frame;
    gui::LauncherPanel* panel = nullptr;

    explicit Window(SavedLogins initial = {});
    ~Window();
    // Values the window put for the worker, in order.
    std::vector<ToWorker> sent();
};

// Answers modal widgets from a timer while the code under test waits in their nested event loop.
// Each answer takes the next modal widget it has not seen yet, once `ready` holds for it. A modal widget
// left open for 30 s (far longer than a loaded machine takes to answer) is rejected, so that a failing test
// ends instead of waiting for ever.
class ModalAnswers {
public:
    using Action = std::function<void(QWidget*)>;
    using Ready = std::function<bool(QWidget*)>;
    ModalAnswers();
    ~ModalAnswers();
    void add(Action action, Ready ready = nullptr);
    // Every answer given; the widgets that were answered, in order.
    bool allGiven() const { return pending_.empty() && !timedOut_; }
    bool timedOut() const { return timedOut_; }
    const std::vector<QString>& answeredTitles() const { return titles_; }

private:
    struct Answer {
        Action action;
        Ready ready;
    };
    void poll();
    std::vector<Answer> pending_;
    bool timedOut_ = false;
    std::vector<QPointer<QWidget>> seen_;
    std::vector<QString> titles_;
    std::unique_ptr<class QTimer> timer_;
    QPointer<QWidget> current_;
    qint64 currentSince_ = 0;
};

// Actions for message boxes.
ModalAnswers::Action clickButton(int standardButton);
ModalAnswers::Action pressEscape();
ModalAnswers::Action closeWindow();

// Collects what is written to std::cout while it lives.
class CoutCapture {
public:
    CoutCapture();
    ~CoutCapture();
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::streambuf* previous_;
};

}  // namespace pkv::test

// main for a QtTest class, run under the launcher's application object.
#define PKV_GUI_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv) {                                                                \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
        pkv::gui::LauncherApplication app(argc, argv);                                               \
        TestClass test;                                                                              \
        return QTest::qExec(&test, argc, argv);                                                      \
    }
