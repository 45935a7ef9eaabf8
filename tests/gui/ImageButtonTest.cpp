// SPDX-License-Identifier: Apache-2.0
// The three image buttons: pictures by pointer and mouse-button state, clicks on release, and the go
// button's own enabled flag.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "GuiTestSupport.h"
#include "gui/ImageButton.h"
#include "messages/Texts.h"

using namespace pkv;
using namespace pkv::test;

namespace {

// Drives the close, minimise and go buttons with synthetic events and checks both the picture
// shown and the effect of a click. Pictures are compared by cache key, which copies of one QPixmap
// share, so no pixels are read. enter, leave, press and release deliver events straight to the
// widget, without moving a real pointer. Clicks on go are observed through Window::sent(), those
// on the other two through the state of the frame. Each test builds its own windows on settings
// installed once at the start.
qint64 shown(gui::ImageButton* b) { return b->pixmap(Qt::ReturnByValue).cacheKey(); }

void enter(QWidget* w) {
    QEvent e(QEvent::Enter);
    QApplication::sendEvent(w, &e);
}
void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}
void press(QWidget* w, Qt::MouseButton b = Qt::LeftButton, QPoint at = {5, 5}) { QTest::mousePress(w, b, {}, at); }
void release(QWidget* w, Qt::MouseButton b = Qt::LeftButton, QPoint at = {5, 5}) { QTest::mouseRelease(w, b, {}, at); }

ToWorker credentials(const std::string& user, const std::string& password, bool remember) {
    return ToWorker{Credentials{user, password, remember}};
}

// Notes what a probe reads at the moment the window's state changes.
class StateWatch : public QObject {
public:
    // As an event filter this runs before the window handles the event itself, and returning false
    // lets the event through. The probe must stay callable while the window can still change
    // state.
    StateWatch(QWidget* window, std::function<qint64()> probe) : probe_(std::move(probe)) {
        window->installEventFilter(this);
    }
    qint64 atChange = -1;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::WindowStateChange) atChange = probe_();
        return false;
    }

private:
    std::function<qint64()> probe_;
};

}  // namespace

// The settings name base as their directory, so it is a member and lives as long as the whole run,
// not just one test.
class TestImageButtons : public QObject {
    Q_OBJECT
    TempDir base;

private slots:
    void initTestCase() { installGuiSettings(base.path()); }

    void picturesFollowPointerAndPresses() {
        Window w;
        for (gui::ImageButton* b :
             {static_cast<gui::ImageButton*>(w.panel->xButton), static_cast<gui::ImageButton*>(w.panel->mButton),
              static_cast<gui::ImageButton*>(w.panel->goButton)}) {
            QVERIFY(!b->normal.isNull() && !b->hover.isNull() && !b->depressed.isNull());
            QVERIFY(b->hasMouseTracking());
            QCOMPARE(shown(b), b->normal.cacheKey());
            enter(b);
            QVERIFY(b->isHovering);
            QCOMPARE(shown(b), b->hover.cacheKey());
            leave(b);
            QVERIFY(!b->isHovering);
            QCOMPARE(shown(b), b->normal.cacheKey());
            // Pressed: depressed picture, kept while the pointer leaves and comes back.
            enter(b);
            // Set directly because a go button with this flag off ignores presses, as the greyed
            // case further down checks.
            b->enabled = true;
            QMouseEvent down(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(b->mapToGlobal(QPoint(5, 5))),
                             Qt::LeftButton, Qt::LeftButton, {});
            QApplication::sendEvent(b, &down);
            QVERIFY(b->isDepressed);
            QCOMPARE(shown(b), b->depressed.cacheKey());
            leave(b);
            QCOMPARE(shown(b), b->depressed.cacheKey());
            enter(b);
            QCOMPARE(shown(b), b->depressed.cacheKey());
            // A release here would count as a click and, on the close button, hide the window in
            // the middle of the loop. Clearing the flag lets the following leave bring back the
            // normal picture.
            b->isDepressed = false;  // leave this button at rest without clicking it
            leave(b);
        }
    }

    void goSendsUntrimmedCredentialsAndGreysTheControls() {
        Window w;
        gui::LauncherPanel* p = w.panel;
        p->ubox->setEditText(" Mira ");
        p->pbox->setText("s3cret ");
        enter(p->goButton);
        press(p->goButton);
        release(p->goButton);
        // The spaces in " Mira " and "s3cret " must reach the worker unchanged. sent() also drains
        // the queue, so the later emptiness checks see only what was sent after this click.
        QCOMPARE(w.sent(), (std::vector<ToWorker>{credentials(" Mira ", "s3cret ", false)}));
        QCOMPARE(shown(p->goButton), p->goButton->hover.cacheKey());  // released with the pointer over it
        QVERIFY(!p->goButton->enabled && !p->ubox->isEnabled() && !p->pbox->isEnabled());

        // Greyed: presses are ignored, releases show the normal picture, entering shows no hover.
        leave(p->goButton);
        enter(p->goButton);
        QCOMPARE(shown(p->goButton), p->goButton->normal.cacheKey());
        press(p->goButton);
        QVERIFY(!p->goButton->isDepressed);
        release(p->goButton);
        QCOMPARE(shown(p->goButton), p->goButton->normal.cacheKey());
        QVERIFY(w.sent().empty());

        // Freed again, empty boxes send nothing: the status line asks for the name.
        p->SetLoginControlsEditable(true);
        p->ubox->setEditText("");
        p->pbox->setText("");
        // Ticking the box must not make empty credentials count as a login; the message is about
        // the name although both boxes are empty.
        p->rememberMe->setChecked(true);
        press(p->goButton);
        release(p->goButton);
        QVERIFY(w.sent().empty());
        QVERIFY(p->label->text().contains(texts::AskForUsername));
        QVERIFY(p->goButton->enabled && p->ubox->isEnabled() && p->pbox->isEnabled());
    }

    void releaseAfterThePointerLeftStillClicks() {
        Window w;
        gui::GoButton* go = w.panel->goButton;
        w.panel->ubox->setEditText("Mira");
        w.panel->pbox->setText("pw");
        enter(go);
        press(go);
        leave(go);
        // The point (-40, 90) lies left of the button. The click depends on the accepted press,
        // not on where the release lands, and the picture is normal rather than hover because the
        // pointer has left.
        release(go, Qt::LeftButton, QPoint(-40, 90));
        QCOMPARE(w.sent().size(), std::size_t{1});
        QCOMPARE(shown(go), go->normal.cacheKey());
    }

    void aPressWhileGreyedNeverClicks() {
        Window w;
        gui::GoButton* go = w.panel->goButton;
        w.panel->SetLoginControlsEditable(false);
        press(go);
        w.panel->SetLoginControlsEditable(true);  // freed while the mouse button is held
        release(go);
        QVERIFY(w.sent().empty());
        QCOMPARE(shown(go), go->normal.cacheKey());
    }

    void anyMouseButtonClicks_data() {
        QTest::addColumn<int>("button");
        QTest::newRow("left") << int(Qt::LeftButton);
        QTest::newRow("right") << int(Qt::RightButton);
        QTest::newRow("middle") << int(Qt::MiddleButton);
    }
    // Each block has its own window, since a click greys the controls, minimises the frame or
    // hides it, and would disturb the next check.
    void anyMouseButtonClicks() {
        QFETCH(int, button);
        auto b = static_cast<Qt::MouseButton>(button);
        {
            Window w;
            w.panel->ubox->setEditText("Mira");
            w.panel->pbox->setText("pw");
            press(w.panel->goButton, b);
            release(w.panel->goButton, b);
            QCOMPARE(w.sent().size(), std::size_t{1});
        }
        {
            Window w;
            gui::MButton* m = w.panel->mButton;
            // Declared after the window, so it is destroyed first. The probe reads the picture
            // during the state change, because a check after release() could not tell whether the
            // button came to rest before or after minimising.
            StateWatch watch(w.frame.get(), [&] { return shown(m); });
            enter(m);
            press(m, b);
            QCOMPARE(shown(m), m->depressed.cacheKey());
            release(m, b);
            // Back to rest before the window goes away, so it comes back unpressed.
            QCOMPARE(watch.atChange, m->normal.cacheKey());
            QVERIFY(w.frame->windowState() & Qt::WindowMinimized);
            // Qt still reports a minimised window as visible, which separates this result from the
            // close button's, where the frame is hidden.
            QVERIFY(w.frame->isVisible());
        }
        {
            Window w;
            press(w.panel->xButton, b);
            release(w.panel->xButton, b);
            QVERIFY(!w.frame->isVisible());
        }
    }

    void replacedPicturesAreUsedFromTheNextEvent() {
        Window w;
        gui::XButton* x = w.panel->xButton;
        QPixmap other(x->normal.size());
        // Filled before it is handed over: painting on a pixmap changes its cache key, and the
        // comparison after enter() would no longer match.
        other.fill(Qt::red);
        x->SetHoverBitmap(other);
        // Replacing the hover picture leaves the display alone while the pointer is elsewhere; the
        // new one appears on entering.
        QCOMPARE(shown(x), x->normal.cacheKey());
        enter(x);
        QCOMPARE(shown(x), other.cacheKey());
        leave(x);
        x->SetDepressedBitmap(QPixmap());  // no depressed picture: a press keeps what is shown
        press(x);
        QCOMPARE(shown(x), x->normal.cacheKey());
        x->isDepressed = false;
    }
};

// The macro picks the offscreen platform, unless one is set, before creating the application,
// because Qt reads that variable during construction.
PKV_GUI_TEST_MAIN(TestImageButtons)
#include "ImageButtonTest.moc"
