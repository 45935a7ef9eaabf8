// SPDX-License-Identifier: Apache-2.0
#include "GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <iostream>

#include "errors/Error.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"

namespace pkv::test {

// Supplies what window tests run on: installed settings, an in-memory login store, a real launcher
// frame wired to two queues, and a timer that answers modal dialogs. The tests install settings
// first and then build a Window, which fills its store before the frame sees it. Input to the
// frame comes back out through sent(), while the store logs each call made on it. Code that opens
// a dialog blocks in a nested event loop, so its answers have to be queued with ModalAnswers::add
// beforehand.
void installGuiSettings(const std::string& patcherBase, const std::string& siteHost, const std::string& extraCaFile) {
    FakePlatform platform;
    platform.env["RESOURCES_BASE"] = PKV_SOURCE_DIR;
    platform.env["PATCHER_BASE"] = patcherBase;
    BuildInfo build = BuildInfo::compiledIn();
    build.hosts.site = siteHost;
    build.packaged = false;
    build.extraCaFile = extraCaFile;
    installSettings(Settings(build, platform));
}

SavedLogins FakeLoginStore::get_saved_logins() {
    calls.push_back("get");
    return logins;
}

// The call is recorded before any failure, so a lookup that throws still shows in calls. An
// unknown name and a name stored without a cookie both give nullopt.
std::optional<std::string> FakeLoginStore::get_cookie_for_login(const std::string& username) {
    calls.push_back("cookie:" + username);
    if (failLookups) throw Error("saved-login store unreadable");
    for (const auto& m : missingCookies) {
        if (m == username) return std::nullopt;
    }
    auto value = logins.get(username);
    return value ? *value : std::nullopt;
}

bool FakeLoginStore::save_login(const std::string& username, const std::string& cookie) {
    calls.push_back("save:" + username);
    // Only save, remove and select count as writes; lookups do not, so a test can check that the
    // store was left unchanged.
    ++writes;
    logins.set(username, cookie);
    return true;
}

bool FakeLoginStore::remove_login(const std::string& username) {
    calls.push_back("remove:" + username);
    ++writes;
    logins.remove(username);
    return true;
}

void FakeLoginStore::select_login(const std::string& username) {
    calls.push_back("select:" + username);
    ++writes;
    logins.select(username);
}

SavedLogins savedLogins(std::vector<std::pair<std::string, std::optional<std::string>>> pairs, int selected) {
    SavedLogins s;
    for (auto& [name, cookie] : pairs) s.set(name, cookie);
    // Set last, so it overrides anything set() did to the selection; it is not checked against the
    // number of pairs.
    s.selected = selected;
    return s;
}

Window::Window(SavedLogins initial) {
    store.logins = std::move(initial);
    frame = std::make_unique<gui::LauncherFrame>(QStringLiteral("Pellwick Oskaval Launcher"), toGui, toWorker, store);
    panel = frame->panel;
}

Window::~Window() = default;

// Empties the queue: a second call returns only what was put since the first.
std::vector<ToWorker> Window::sent() {
    std::vector<ToWorker> out;
    while (auto m = toWorker.tryTake()) out.push_back(*m);
    return out;
}

ModalAnswers::ModalAnswers() : timer_(std::make_unique<QTimer>()) {
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { poll(); });
    timer_->start(10);
}

ModalAnswers::~ModalAnswers() = default;

void ModalAnswers::add(Action action, Ready ready) { pending_.push_back({std::move(action), std::move(ready)}); }

void ModalAnswers::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (modal != current_) {
        current_ = modal;
        currentSince_ = now;
    } else if (now - currentSince_ > 30000) {
        timedOut_ = true;
        if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
        else modal->close();
        return;
    }
    if (pending_.empty()) return;
    // seen_ holds QPointers, which become null when a widget is destroyed, so a new dialog at a
    // reused address still gets its answer.
    for (const auto& s : seen_) {
        if (s == modal) return;
    }
    // Only the front answer is considered; while it is not ready, later ones wait behind it.
    Answer& next = pending_.front();
    if (next.ready && !next.ready(modal)) return;
    // The answer is dequeued and the title read before the action runs, because the action may
    // close the modal.
    Answer answer = std::move(next);
    pending_.erase(pending_.begin());
    seen_.emplace_back(modal);
    titles_.push_back(modal->windowTitle());
    answer.action(modal);
}

ModalAnswers::Action clickButton(int standardButton) {
    return [standardButton](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // A failed QVERIFY leaves only this lambda; the test is marked failed but its function
        // continues.
        QVERIFY(box);
        QAbstractButton* b = box->button(static_cast<QMessageBox::StandardButton>(standardButton));
        QVERIFY(b);
        b->click();
    };
}

ModalAnswers::Action pressEscape() {
    return [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); };
}

ModalAnswers::Action closeWindow() {
    return [](QWidget* w) { w->close(); };
}

CoutCapture::CoutCapture() : previous_(std::cout.rdbuf(out_.rdbuf())) {}
// Restores the old buffer before out_ is destroyed; nested captures must therefore end in reverse
// order.
CoutCapture::~CoutCapture() { std::cout.rdbuf(previous_); }

}  // namespace pkv::test
