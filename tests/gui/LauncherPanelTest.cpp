// SPDX-License-Identifier: Apache-2.0
// The launcher window: how it is built, and how it reacts to every message from the worker.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "GuiTestSupport.h"
#include "gui/ImageButton.h"
#include "gui/NewsView.h"
#include "gui/Styles.h"
#include "messages/Texts.h"
#include "settings/Settings.h"
#include "support/LogCapture.h"

using namespace pkv;
using namespace pkv::test;

namespace {

// Returns the label's raw text, wrapper markup included, so results are compared with paragraph()
// and not with the bare message.
std::string statusText(gui::LauncherPanel* p) { return p->label->text().toStdString(); }
// The exact wrapper expected around a status text. A status set to "" therefore reads as an empty
// paragraph element, while a label that has not been given any status yet has truly empty text;
// the tests tell the two apart.
std::string paragraph(const std::string& text) { return "<p style='line-height: 25px;'>" + text + "</p>"; }

}  // namespace

// Records the URLs the window hands to the system web browser.
class UrlSink : public QObject {
    Q_OBJECT
public:
    // Grows across test functions in the order the URLs arrive, so a test that checks it clears it
    // first.
    QList<QUrl> opened;
public slots:
    // Called by name through QDesktopServices, which was given the string "open". Renaming the
    // slot or changing its QUrl parameter breaks the link at run time, not at compile time.
    void open(const QUrl& url) { opened << url; }
};

// Each function whose name ends in _data fills the table for the test of the same name, which then
// runs once per row. The tests share the settings folder and the URL sink, but each builds its own
// Window with its own queues, so neither messages nor widget state carry over from one test to the
// next.
class TestLauncherPanel : public QObject {
    Q_OBJECT
    TempDir base;
    // Registered with QDesktopServices by plain pointer, without passing ownership, so it has to
    // live as long as the handlers are installed. As a member it lasts through all the tests.
    UrlSink urls;

private slots:
    // Qt Test runs this once before the first test. The settings have to be in place before a
    // Window is built, because the tests and the panel's texts read them through settings().
    void initTestCase() {
        installGuiSettings(base.path());
        // From here on QDesktopServices::openUrl calls the sink for http and https addresses, so
        // no real browser starts and the tests can read what would have been opened.
        QDesktopServices::setUrlHandler("https", &urls, "open");
        QDesktopServices::setUrlHandler("http", &urls, "open");
    }

    void buildsTheWindowAsPlayersSeeItFirst() {
        Window w;
        gui::LauncherFrame* f = w.frame.get();
        gui::LauncherPanel* p = w.panel;
        QVERIFY(f->isVisible());
        QCOMPARE(f->size(), QSize(900, 680));
        QVERIFY(f->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(f->testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(f->windowTitle(), QString("Pellwick Oskaval Launcher"));
        QVERIFY(f->styleSheet().contains("QMainWindow {background: transparent; font-family: Arial;}"));
        QList<QSize> iconSizes = f->windowIcon().availableSizes();
        QCOMPARE(iconSizes, (QList<QSize>{{48, 48}, {64, 64}, {128, 128}, {256, 256}}));

        QCOMPARE(p->geometry(), QRect(0, 0, 900, 680));
        QVERIFY(p->hasMouseTracking());
        QCOMPARE(p->pixmap(Qt::ReturnByValue).size(), QSize(900, 680));

        // Each widget in creation order (which decides which lies above another), its rectangle and its
        // style sheet (none: not pinned here).
        struct Placed {
            // Used in the failure messages alone; widgets are compared by address.
            const char* name;
            QWidget* widget;
            QRect rect;
            // No value skips the check. An empty string is a real expectation: the progress bar
            // has to have no style sheet of its own.
            std::optional<QString> style;
        };
        // The image buttons take their size from their own normal picture, and the check box from
        // its size hint. For these the table pins the position, while a new picture of another
        // size still passes.
        const std::vector<Placed> placed{
            {"xButton", p->xButton, QRect(QPoint(740, 49), p->xButton->normal.size()), "background:transparent;"},
            {"newsTitle", p->newsTitle, QRect(180, 140, 100, 100), std::nullopt},
            {"news", p->news, QRect(55, 205, 285, 145), std::nullopt},
            {"label", p->label, QRect(548, 140, 187, 75), "QLabel {color:white; font-size: 13px;}"},
            {"progress", p->progress, QRect(548, 200, 175, 15), ""},
            {"mButton", p->mButton, QRect(QPoint(685, 49), p->mButton->normal.size()), std::nullopt},
            {"rememberMe", p->rememberMe, QRect(QPoint(515, 400), p->rememberMe->sizeHint()),
             QString(gui::CHECKBOX_CSS)},
            {"ubox", p->ubox, QRect(515, 323, 214, 29),
             "QComboBox {border: none; background-color: #181818; color: white; font-size: 13px;}"},
            {"pbox", p->pbox, QRect(515, 364, 214, 29),
             "QLineEdit {font-size: 13px; border: none; background-color: #181818; color: white;}"},
            {"goButton", p->goButton, QRect(QPoint(747, 345), p->goButton->normal.size()), std::nullopt},
            {"versionLabel", p->versionLabel, QRect(100, 130, 187, 23), std::nullopt},
        };
        QList<QWidget*> order;
        // children() also returns objects that are not widgets, such as timers, so these are
        // filtered out before positions are compared with the table.
        for (QObject* c : p->children()) {
            if (auto* w2 = qobject_cast<QWidget*>(c)) order << w2;
        }
        auto rectText = [](const QRect& r) {
            return QString("(%1, %2) %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        };
        // Has to come before the loop: a failed QCOMPARE returns from the test, so order[i] is not
        // read beyond its end when a widget is missing.
        QCOMPARE(order.size(), int(placed.size()));
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const Placed& e = placed[i];
            QVERIFY2(order[int(i)] == e.widget, qPrintable(QString("%1 is not widget %2").arg(e.name).arg(i)));
            QVERIFY2(
                e.widget->geometry() == e.rect,
                qPrintable(
                    QString("%1 at %2, expected %3").arg(e.name, rectText(e.widget->geometry()), rectText(e.rect))));
            if (e.style) {
                QVERIFY2(e.widget->styleSheet() == *e.style,
                         qPrintable(QString("%1 styled \"%2\"").arg(e.name, e.widget->styleSheet())));
            }
        }

        QVERIFY(!p->goButton->normal.isNull());
        QCOMPARE(p->newsTitle->text(), QString("<h1>News</h1>"));
        QCOMPARE(p->label->alignment(), Qt::AlignTop | Qt::AlignHCenter);
        QVERIFY(p->label->wordWrap());
        QCOMPARE(p->progress->minimum(), 0);
        QCOMPARE(p->progress->maximum(), 100);
        QCOMPARE(p->rememberMe->text(), QString("Remember Me"));
        QVERIFY(p->ubox->isEditable());
        QCOMPARE(p->ubox->toolTip(), QString("Enter your Pellwick Oskaval account username here (or choose a saved "
                                             "account from the dropdown)"));
        QCOMPARE(p->ubox->view()->styleSheet(), QString("QListView::item{height: 40px}"));
        QCOMPARE(p->ubox->insertPolicy(), QComboBox::InsertAtBottom);
        QCOMPARE(p->pbox->echoMode(), QLineEdit::Password);
        QCOMPARE(p->pbox->toolTip(), QString("Enter your Pellwick Oskaval account password here"));
        QCOMPARE(p->versionLabel->text(), QString("Pellwick Launcher v") + QString::fromStdString(settings().Version));
        // The text is drawn on the viewport, a child widget of the view, so the same style sheet
        // is expected on both.
        QCOMPARE(p->news->viewport()->styleSheet(), p->news->styleSheet());
        // The view never navigates by itself: a click goes to its own link handling (NewsViewTest).
        QVERIFY(!p->news->openLinks() && !p->news->openExternalLinks());
        QCOMPARE(p->news->frameShape(), QFrame::NoFrame);

        // First sight: empty status, no progress bar, empty news, editable controls, nothing ticked.
        QVERIFY(p->label->text().isEmpty());
        QVERIFY(!p->progress->isVisible());
        QVERIFY(p->news->toPlainText().isEmpty());
        // The go button is asked for its own enabled field, not for isEnabled(). The two are
        // separate states, as loginControls shows.
        QVERIFY(p->ubox->isEnabled() && p->pbox->isEnabled() && p->goButton->enabled);
        QVERIFY(!p->rememberMe->isChecked());
        // The panel works on the fixture's two queues directly. This is what lets the tests put
        // messages into toGui and read the panel's answers back with w.sent().
        QVERIFY(p->input == &w.toGui && p->output == &w.toWorker);
    }

    void takesOneMessagePerTick() {
        Window w;
        w.toGui.put(StatusLine{"one"});
        w.toGui.put(StatusLine{"two"});
        w.toGui.put(StatusLine{"three"});
        // Called by hand before the event loop has run, so the panel's timer cannot have taken
        // anything yet. Three messages were queued and exactly one is gone, which leaves two.
        w.panel->PollInput();
        QCOMPARE(w.toGui.size(), std::size_t{2});
        // The macro looks again while running the event loop, so the check holds whether the
        // message is handled inside PollInput or shortly after it.
        QTRY_COMPARE_WITH_TIMEOUT(statusText(w.panel), paragraph("one"), 30000);
        // The timer keeps taking them, one every 100 ms.
        QTRY_COMPARE_WITH_TIMEOUT(statusText(w.panel), paragraph("three"), 30000);
        w.panel->PollInput();  // an empty queue changes nothing
        // Runs the event loop for a moment so that anything the poll might have scheduled gets its
        // chance to change the status before the comparison.
        QTest::qWait(50);
        QCOMPARE(statusText(w.panel), paragraph("three"));
    }

    void statusIsShownAsRichTextParagraph() {
        Window w;
        w.panel->HandleInput(StatusLine{"Checking <b>now</b>"});
        QCOMPARE(statusText(w.panel), paragraph("Checking <b>now</b>"));
        // With AutoText the label itself decides between plain and rich text by calling
        // Qt::mightBeRichText. The paragraph wrapper makes that answer yes, so markup inside a
        // status, such as the bold tag here, is rendered and not shown as letters.
        QCOMPARE(w.panel->label->textFormat(), Qt::AutoText);
        QVERIFY(Qt::mightBeRichText(w.panel->label->text()));
        w.panel->HandleInput(StatusLine{""});
        QCOMPARE(statusText(w.panel), paragraph(""));
    }

    void theStatusPagesAddressIsALinkToTheBrowser() {
        Window w;
        gui::LauncherPanel* p = w.panel;
        const QString address = QString::fromStdString(settings().StatusPageUrl);
        // Without an argument the text uses the configured status page, the same address that was
        // read from the settings above.
        w.panel->HandleInput(StatusLine{texts::GUI_UpdateCheckFailed()});
        QVERIFY(p->label->text().contains("<a href=\"" + address + "\""));
        // Builds a mouse event and delivers it straight to the label. The button argument is the
        // one that changed, held is the state after the change, so a left release passes
        // LeftButton with NoButton held. sendEvent returns after the event has been handled, so
        // the panel's state can be checked on the next line.
        auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
            QMouseEvent e(type, at, p->label->mapToGlobal(at), button, held, Qt::NoModifier);
            QApplication::sendEvent(p->label, &e);
        };
        // Found as a player finds it, by moving over the text until the pointer is over the link.
        QPoint onLink(-1, -1);
        // Both loops stop at the first hit, since x is then no longer negative. The last move sent
        // is the one that found the link, so the label still counts the pointer as over it when
        // the press follows.
        for (int y = 0; y < p->label->height() && onLink.x() < 0; y += 3) {
            for (int x = 0; x < p->label->width() && onLink.x() < 0; x += 3) {
                send(QEvent::MouseMove, QPoint(x, y), Qt::NoButton, Qt::NoButton);
                if (p->label->overLink()) onLink = QPoint(x, y);
            }
        }
        QVERIFY2(onLink.x() >= 0, "no link under the pointer anywhere on the status line");
        urls.opened.clear();
        QVERIFY(p->label->overLink());
        QVERIFY(!p->dragging);
        send(QEvent::MouseButtonPress, onLink, Qt::LeftButton, Qt::LeftButton);
        // The press over a link does not start a drag. The address has been handed over once the
        // release has been delivered.
        QVERIFY(!p->dragging);
        send(QEvent::MouseButtonRelease, onLink, Qt::LeftButton, Qt::NoButton);
        QCOMPARE(urls.opened, QList<QUrl>{QUrl(address)});
        // Off the link, a press on the status line drags the window as before.
        send(QEvent::MouseMove, QPoint(1, 1), Qt::NoButton, Qt::NoButton);
        // The move to the corner has to come first: overLink() follows the last move, so without
        // it this press would still count as one on the link.
        send(QEvent::MouseButtonPress, QPoint(1, 1), Qt::LeftButton, Qt::LeftButton);
        QVERIFY(p->dragging);
        send(QEvent::MouseButtonRelease, QPoint(1, 1), Qt::LeftButton, Qt::NoButton);
        // Still the one address from the click on the link; the press and release beside it opened
        // nothing.
        QCOMPARE(urls.opened.size(), 1);
    }

    // The test first sets the bar to 25 with the text "before". A row that expects 25 or "before"
    // therefore says that the update left that part alone.
    void progress_data() {
        QTest::addColumn<qlonglong>("percentage");
        QTest::addColumn<QVariant>("text");  // null: none
        QTest::addColumn<bool>("visible");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("status");
        // -1 is the one value that hides the bar. Its text is dropped as well, unlike that of
        // other values outside the range: -5 further down leaves the bar visible.
        QTest::newRow("-1 hides, ignores the text") << -1LL << QVariant("ignored") << false << 25 << "before";
        QTest::newRow("40 with text") << 40LL << QVariant("Updated 1 / 3 (1.0 MiB/s)") << true << 40
                                      << "Updated 1 / 3 (1.0 MiB/s)";
        QTest::newRow("40 without text") << 40LL << QVariant() << true << 40 << "before";
        // QProgressBar ignores a value outside its range of 0 to 100, so 150 leaves 25 in place.
        // The text is still taken.
        QTest::newRow("above range keeps value") << 150LL << QVariant("y") << true << 25 << "y";
        QTest::newRow("below range keeps value") << -5LL << QVariant() << true << 25 << "before";
        // 2 to the power of 40 does not fit a 32-bit int, and its low 32 bits are all zero. A
        // plain narrowing would turn it into 0, a valid percentage, and move the bar from 25 to 0;
        // the row demands that it stays at 25.
        QTest::newRow("huge keeps value") << (qlonglong(1) << 40) << QVariant() << true << 25 << "before";
    }
    void progress() {
        QFETCH(qlonglong, percentage);
        QFETCH(QVariant, text);
        Window w;
        w.panel->HandleInput(ProgressUpdate{25, "before"});
        ProgressUpdate update{percentage, std::nullopt};
        // A null QVariant stands for an update without a text. It stays std::nullopt, which keeps
        // the old status, where an empty string would be a text of its own.
        if (!text.isNull()) update.text = text.toString().toStdString();
        w.panel->HandleInput(update);
        // QTEST compares with the named column of the current row, so these columns need no
        // QFETCH.
        QTEST(w.panel->progress->isVisible(), "visible");
        QTEST(w.panel->progress->value(), "value");
        QFETCH(QString, status);
        QCOMPARE(statusText(w.panel), paragraph(status.toStdString()));
    }

    void errorBoxThenControlsFreed_data() {
        QTest::addColumn<int>("closeFlag");  // -1: none
        QTest::addColumn<bool>("closes");
        QTest::newRow("no flag") << -1 << false;
        QTest::newRow("flag false") << 0 << false;
        QTest::newRow("flag true") << 1 << true;
    }
    void errorBoxThenControlsFreed() {
        QFETCH(int, closeFlag);
        QFETCH(bool, closes);
        Window w;
        // Greyed controls and a visible bar are the state during a login. Starting from it makes
        // the checks at the end prove that the error undid both.
        w.panel->SetLoginControlsEditable(false);
        w.panel->HandleInput(ProgressUpdate{30, "working"});
        ModalAnswers answers;
        QString text, title;
        QMessageBox::Icon icon{};
        QPoint boxCentre;
        // Answers have to be registered before the message is handled: HandleInput runs the box's
        // own event loop and does not return until the box is gone. The callback gets the open
        // box, and what it sees is copied out because the box may no longer exist after
        // HandleInput.
        answers.add([&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            boxCentre = box->frameGeometry().center();
            // Inside the callback a failing QCOMPARE records the failure and returns from the
            // lambda, not from the test function.
            QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            box->button(QMessageBox::Ok)->click();
        });
        w.panel->HandleInput(ErrorNotice{texts::ERR_InvalidLogin, closeFlag > 0});
        QVERIFY(answers.allGiven());
        QCOMPARE(title, QString("Yipes!"));
        QCOMPARE(text, QString(texts::ERR_InvalidLogin));
        QCOMPARE(icon, QMessageBox::Critical);
        // The horizontal and vertical differences are added and may come to 4 pixels: 2 and 2
        // still pass, 3 and 2 do not.
        QVERIFY((boxCentre - w.frame->frameGeometry().center()).manhattanLength() <= 4);
        QCOMPARE(w.frame->isVisible(), !closes);
        QVERIFY(w.panel->ubox->isEnabled() && w.panel->pbox->isEnabled() && w.panel->goButton->enabled);
        // isHidden() asks whether the bar itself was hidden. isVisible() would also be false
        // because the window around it has closed, so in the row that closes the window it would
        // prove nothing about the bar.
        QVERIFY(w.panel->progress->isHidden());
        QCOMPARE(statusText(w.panel), paragraph(""));
    }

    // A banner or release notes with markup are shown as the server sent them, letter for letter: as
    // rich text, an image in them would be read from the player's disk, on the window's thread (from a
    // device, for ever).
    void serverTextInABoxIsPlainText_data() {
        QTest::addColumn<int>("kind");  // 0 error, 1 launcher update, 2 two-step dialog
        QTest::newRow("error") << 0;
        QTest::newRow("launcher update") << 1;
        QTest::newRow("two-step dialog") << 2;
    }
    void serverTextInABoxIsPlainText() {
        QFETCH(int, kind);
        const std::string markup =
            "<b>Down</b> for <img src=\"file:///etc/passwd\" width=\"30000\" height=\"30000\"> maintenance";
        Window w;
        ModalAnswers answers;
        QString shown;
        // Starts as the wrong answer on purpose: if the callback never stored a format, the
        // comparison with PlainText would fail.
        Qt::TextFormat format = Qt::RichText;
        answers.add([&](QWidget* m) {
            // The two-step dialog's prompt is a direct child label without a known name. In a
            // message box the label is found by the object name Qt gives it, and the format is
            // asked of the box itself.
            auto* label = m->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
            if (auto* box = qobject_cast<QMessageBox*>(m)) {
                label = box->findChild<QLabel*>("qt_msgbox_label");
                format = box->textFormat();
            }
            QVERIFY(label);
            shown = label->text();
            if (kind == 2) format = label->textFormat();
            // Both kinds of box are QDialogs, so one call closes either without choosing a button.
            qobject_cast<QDialog*>(m)->reject();
        });
        if (kind == 0) w.panel->HandleInput(ErrorNotice{markup});
        if (kind == 1) w.panel->HandleInput(VersionUpdate{"1.6.0", markup, "https://x.example/"});
        if (kind == 2) w.panel->HandleInput(TfaRequest{markup});
        QVERIFY(answers.allGiven());
        QCOMPARE(format, Qt::PlainText);
        // Contained, not equal, because the launcher update puts its own sentences around the
        // release notes.
        QVERIFY(shown.contains(QString::fromStdString(markup)));
    }

    void messagesKeepComingWhileABoxIsOpen() {
        Window w;
        w.panel->pbox->setText("secret");
        // The first error opens a box. The two messages behind it have to take effect while it is
        // open, and the second error, which also asks for the window to close, then opens on top.
        w.toGui.put(ErrorNotice{"first"});
        w.toGui.put(ClearPassword{});
        w.toGui.put(StatusLine{"behind the boxes"});
        w.toGui.put(ErrorNotice{"second", true});
        ModalAnswers answers;
        std::vector<QString> order;
        // The second box opens above the first; dismissing it asks for the close, which waits for the
        // first box, still open below.
        answers.add([&](QWidget* m) { order.push_back(qobject_cast<QMessageBox*>(m)->text()); });
        answers.add([&](QWidget* m) {
            order.push_back(qobject_cast<QMessageBox*>(m)->text());
            QCOMPARE(w.panel->pbox->text(), QString());
            QCOMPARE(statusText(w.panel), paragraph("behind the boxes"));
            qobject_cast<QMessageBox*>(m)->button(QMessageBox::Ok)->click();
        });
        // The player reads the first box for a while after the second is gone, then dismisses it.
        bool visibleWhileFirstOpen = false;
        // Not started yet, which isValid() reports. It starts at the first tick at which both
        // callbacks have run and the queue is empty, so the 300 ms count from that moment.
        QElapsedTimer since;
        QTimer player;
        // Runs inside the event loops of the open boxes, every 10 ms. The first box can be clicked
        // only after the second has closed, so the active modal widget is checked by its text
        // before anything is pressed.
        QObject::connect(&player, &QTimer::timeout, [&] {
            if (!answers.allGiven() || !w.toGui.empty()) return;
            if (!since.isValid()) since.start();
            if (since.elapsed() < 300) return;
            auto* first = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!first || first->text() != "first") return;
            // The close was requested some 300 ms ago by dismissing the second box. The window
            // still has to be there now, since it may go away only after the first box does.
            visibleWhileFirstOpen = w.frame->isVisible();
            player.stop();
            first->button(QMessageBox::Ok)->click();
        });
        player.start(10);
        // This wait runs the event loop, and with it the panel's own timer, which takes the queued
        // messages. Nothing here calls PollInput.
        QTRY_VERIFY_WITH_TIMEOUT(!player.isActive() && !w.frame->isVisible(), 30000);
        QVERIFY(visibleWhileFirstOpen);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 30000);
        QCOMPARE(order, (std::vector<QString>{"first", "second"}));
        QVERIFY(w.panel->ubox->isEnabled());
    }

    // A close that arrives behind a box (the worker's Off right after its last message, or the
    // self-update hook) waits until the player has answered the box; what the answer does comes first.
    void closeWaitsForTheOpenBox_data() {
        QTest::addColumn<int>("kind");  // 0 launcher update, 1 error, 2 crash question, 3 two-step dialog
        // The address that answering the box should open, empty for none. putsAnswer tells whether
        // exactly one message should then go to the worker.
        QTest::addColumn<QString>("opened");
        QTest::addColumn<bool>("putsAnswer");
        QTest::newRow("launcher update") << 0 << "https://www.pellwickoskaval.example/download" << false;
        QTest::newRow("error box") << 1 << "" << false;
        QTest::newRow("crash question") << 2 << "" << true;
        QTest::newRow("two-step dialog") << 3 << "" << true;
    }
    void closeWaitsForTheOpenBox() {
        QFETCH(int, kind);
        QFETCH(QString, opened);
        QFETCH(bool, putsAnswer);
        Window w;
        urls.opened.clear();
        // Indexed by the row's kind, so the order has to match the numbers in the data function.
        const ToWindow boxes[] = {
            VersionUpdate{"1.5.10", "Notes.", "https://www.pellwickoskaval.example/download"},
            ErrorNotice{texts::ERR_InvalidLogin},
            PlayRetry{3},
            TfaRequest{"Code?"},
        };
        // The status line is queued last as a marker: once it shows, the close in front of it has
        // been taken from the queue too, and the box is the one thing left to wait for.
        w.toGui.put(boxes[kind]);
        w.toGui.put(ExitWindow{});
        w.toGui.put(StatusLine{"still handled"});
        // The player answers half a second after everything queued, the close included, was handled.
        QElapsedTimer since;
        bool openWhenAnswered = false;
        QList<QUrl> openedBeforeAnswer;
        std::vector<ToWorker> sentBeforeAnswer;
        ModalAnswers answers;
        // The second function decides when the first may run: the box is left alone until it
        // returns true.
        answers.add(
            [&](QWidget* m) {
                // These copies are taken just before the answer is given. They show that the
                // window is still open and that nothing was opened or sent on the player's behalf
                // by the early close.
                openWhenAnswered = w.frame->isVisible();
                openedBeforeAnswer = urls.opened;
                sentBeforeAnswer = w.sent();
                if (auto* d = qobject_cast<QInputDialog*>(m)) {
                    d->setTextValue("123456");
                    d->accept();
                } else {
                    qobject_cast<QMessageBox*>(m)->button(kind == 2 ? QMessageBox::Yes : QMessageBox::Ok)->click();
                }
            },
            [&](QWidget*) {
                // Both conditions are needed. An empty queue alone does not show that the last
                // message was handled, and only the new status proves that it was.
                if (!w.toGui.empty() || statusText(w.panel) != paragraph("still handled")) return false;
                if (!since.isValid()) since.start();
                return since.elapsed() >= 500;
            });
        QTRY_VERIFY_WITH_TIMEOUT(answers.allGiven() && !w.frame->isVisible(), 30000);
        QVERIFY(openWhenAnswered);
        QVERIFY(openedBeforeAnswer.isEmpty());
        QVERIFY(sentBeforeAnswer.empty());
        // By now the window is closed, so an address or answer found here was delivered in spite
        // of the close that had been waiting.
        QCOMPARE(urls.opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
        std::vector<ToWorker> sent = w.sent();
        QCOMPARE(sent.size(), std::size_t{putsAnswer ? 1u : 0u});
        if (kind == 2) QCOMPARE(sent[0], ToWorker{RetryAnswer{true}});
        if (kind == 3) QCOMPARE(sent[0], ToWorker{TfaAnswer{"123456"}});
        // The panel's count of open boxes has to return to zero; no box may be left counted after
        // the close.
        QCOMPARE(w.panel->openBoxes(), 0);
    }

    void versionUpdateOpensThePageAndCloses_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("opened");
        QTest::newRow("web page") << "https://www.pellwickoskaval.example/download"
                                  << "https://www.pellwickoskaval.example/download";
        // The row's address has the file scheme, which is not a web address, so it is not opened.
        // The configured download location is opened in its place.
        QTest::newRow("not a web page") << "file:///usr/bin/xterm"
                                        << QString::fromStdString(settings().DefaultDownloadLocation);
    }
    void versionUpdateOpensThePageAndCloses() {
        QFETCH(QString, page);
        QFETCH(QString, opened);
        Window w;
        urls.opened.clear();
        ModalAnswers answers;
        QString text, title;
        QMessageBox::Icon icon{};
        answers.add([&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            // Nothing may be handed to the browser before the player confirms.
            QVERIFY(urls.opened.isEmpty());
            box->button(QMessageBox::Ok)->click();
        });
        w.panel->HandleInput(VersionUpdate{"1.6.0", "Faster patching.", page.toStdString()});
        QCOMPARE(title, QString("Launcher Update!"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(text, QString("Hey, your Pellwick Oskaval Launcher needs an update!\n\nNew Version 1.6.0:\n"
                               "Faster patching.\n\nClick 'OK' below and we'll send you off to get the new version!"));
        QCOMPARE(urls.opened, QList<QUrl>{QUrl(opened)});
        QVERIFY(!w.frame->isVisible());
    }

    void versionUpdateWithoutReleaseNotesShowsAnEmptyLine() {
        Window w;
        ModalAnswers answers;
        QString text;
        answers.add([&](QWidget* m) {
            text = qobject_cast<QMessageBox*>(m)->text();
            m->close();
        });
        w.panel->HandleInput(VersionUpdate{"1.6.0", std::nullopt, "https://x.example/"});
        // The missing notes leave their line empty: one line break ends the version line, the
        // notes add nothing, and two more precede the closing sentence, which makes three in a
        // row.
        QVERIFY(text.contains("New Version 1.6.0:\n\n\nClick"));
    }

    void twoStepDialog_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accept");
        QTest::newRow("code") << "123456" << true;
        // Accepting with nothing typed still sends the typed text, here an empty one. Cancelling
        // goes through the other branch and sends a default TfaAnswer.
        QTest::newRow("empty code is still a code") << "" << true;
        QTest::newRow("cancelled") << "99" << false;
    }
    void twoStepDialog() {
        QFETCH(QString, typed);
        QFETCH(bool, accept);
        Window w;
        // Greyed beforehand, as during a login, so the checks at the end can tell a code, which
        // leaves the controls greyed, from a cancel, which frees them.
        w.panel->SetLoginControlsEditable(false);
        w.panel->HandleInput(StatusLine{"kept until cancelled"});
        ModalAnswers answers;
        answers.add([&](QWidget* m) {
            auto* d = qobject_cast<QInputDialog*>(m);
            QVERIFY(d);
            QCOMPARE(d->windowTitle(), QString("Two-Step Login"));
            QCOMPARE(d->labelText(), QString("Enter the code from your app"));
            QCOMPARE(d->whatsThis(), QString(texts::GUI_TFAWhatsThis));
            // Asked for 360 x 130; the dialog's layout caps the height at what its contents need.
            QCOMPARE(d->width(), 360);
            // The upper limit is the height asked for, the lower one what the contents need, so
            // neither a stretched nor a cut-off dialog passes.
            QVERIFY(d->height() <= 130 && d->height() >= d->minimumSizeHint().height());
            QCOMPARE(d->textValue(), QString());
            QVERIFY((d->frameGeometry().center() - w.frame->frameGeometry().center()).manhattanLength() <= 4);
            d->setTextValue(typed);
            // Escape rejects the dialog although "99" has been typed. The typed text has to be
            // dropped, and the worker gets the answer for a cancel.
            if (accept) d->accept();
            else QTest::keyClick(d, Qt::Key_Escape);
        });
        w.panel->HandleInput(TfaRequest{"Enter the code from your app"});
        QVERIFY(answers.allGiven());
        std::vector<ToWorker> sent = w.sent();
        QCOMPARE(sent.size(), std::size_t{1});
        // After a code the login goes on, so the controls stay greyed and the status stays as it
        // was. After a cancel the controls come back and the status is emptied. The worker gets
        // exactly one answer either way, so its question does not stay open.
        if (accept) {
            QCOMPARE(sent[0], ToWorker{TfaAnswer{typed.toStdString()}});
            QVERIFY(!w.panel->ubox->isEnabled());
            QCOMPARE(statusText(w.panel), paragraph("kept until cancelled"));
        } else {
            QCOMPARE(sent[0], ToWorker{TfaAnswer{}});
            QVERIFY(w.panel->ubox->isEnabled() && w.panel->goButton->enabled);
            QCOMPARE(statusText(w.panel), paragraph(""));
        }
    }

    void crashQuestion_data() {
        QTest::addColumn<int>("how");  // 0 Yes, 1 No, 2 Escape, 3 close
        QTest::newRow("yes") << 0;
        QTest::newRow("no") << 1;
        QTest::newRow("escape") << 2;
        QTest::newRow("closed") << 3;
    }
    void crashQuestion() {
        QFETCH(int, how);
        Window w;
        ModalAnswers answers;
        QString text, title;
        answers.add([&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            text = box->text();
            title = box->windowTitle();
            QCOMPARE(box->icon(), QMessageBox::Question);
            // The cast gives both sides the type QAbstractButton pointer, which QCOMPARE needs to
            // accept them.
            QCOMPARE(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Yes));
            QVERIFY(box->button(QMessageBox::No));
            // clickButton, pressEscape and closeWindow each return a callback that takes the box,
            // hence the second pair of brackets. Elsewhere the same callbacks are passed to
            // answers.add directly.
            if (how == 0) clickButton(QMessageBox::Yes)(m);
            if (how == 1) clickButton(QMessageBox::No)(m);
            if (how == 2) pressEscape()(m);
            if (how == 3) closeWindow()(m);
        });
        // A negative code, to check that the box shows it as a signed decimal number.
        w.panel->HandleInput(PlayRetry{-1073741819});
        QCOMPARE(title, QString("Gadzooks!"));
        QCOMPARE(text, QString("Looks like Pellwick Oskaval crashed (error code -1073741819). Make sure to check your "
                               "log file and report it for fixing! Would you like to try logging in again?"));
        std::vector<ToWorker> sent = w.sent();
        // Yes is the one way to keep the window and ask the worker for another try. No, Escape and
        // closing the box all end the same way: nothing is sent and the window closes.
        if (how == 0) {
            QCOMPARE(sent, std::vector<ToWorker>{RetryAnswer{true}});
            QVERIFY(w.frame->isVisible());
        } else {
            QVERIFY(sent.empty());
            QVERIFY(!w.frame->isVisible());
        }
    }

    // The crash question and the fatal-error box say where the logs and crash.txt are, a folder whose
    // name holds markup included.
    void boxesSayWhereTheLogsAre() {
        TempDir odd;
        // Read as HTML, this name would lose its bold tags and its entity would shrink to a bare
        // ampersand. The comparison with the literal name therefore catches a path that was put
        // into rich text without escaping.
        const std::string folder = odd.path() + "/Pellwick <b>&amp; co</b>";
        // Replaces the settings for this test before any Window is built; the end of the test puts
        // the shared folder back.
        installGuiSettings(folder);
        struct Case {
            ToWindow message;
            std::string below;
        } cases[] = {
            {PlayRetry{3}, "The launcher's logs are in " + folder + "/logs_launcher"},
            {ErrorNotice{texts::ERR_UnknownTraceback, true}, "crash.txt is in " + folder},
            {ErrorNotice{texts::ERR_InvalidLogin}, ""},
        };
        for (const auto& c : cases) {
            Window w;
            ModalAnswers answers;
            // A text that no case expects, so a box that never appeared cannot pass for one
            // without a line below.
            QString shown = "(no box)";
            answers.add([&](QWidget* m) {
                // The object name Qt gives to the label for a message box's informative text. A
                // box without such a text may not have the label at all, so the pointer is checked
                // before each use.
                auto* line = m->findChild<QLabel*>("qt_msgbox_informativelabel");
                QTextDocument document;
                // Read as the label shows it: markup in the folder's name stays text.
                if (line && line->textFormat() == Qt::PlainText) document.setPlainText(line->text());
                if (line && line->textFormat() != Qt::PlainText) document.setHtml(line->text());
                // A missing label and one hidden within the box both count as no line, which is
                // what the rejected login expects.
                shown = line && line->isVisibleTo(m) ? document.toPlainText() : QString();
                m->close();
            });
            w.panel->HandleInput(c.message);
            QCOMPARE(shown, QString::fromStdString(c.below));
        }
        // The settings are shared by the whole run, and the temporary folder is removed when this
        // test ends, so later tests need the common one again.
        installGuiSettings(base.path());
    }

    // No web browser: the update's address stays on screen, as text to copy, until the player has it.
    void versionUpdateWithoutABrowserShowsTheAddress() {
        // Without the sink the request goes to the platform, and the test relies on it failing
        // there, so that the panel falls back to its second box.
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
        Window w;
        ModalAnswers answers;
        // Answers the update notice itself. The next callback is for the box with the address,
        // which follows once the browser could not be opened.
        answers.add(clickButton(QMessageBox::Ok));
        QString text;
        Qt::TextFormat format{};
        Qt::TextInteractionFlags flags{};
        bool windowShown = false;
        answers.add([&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            text = box->text();
            format = box->textFormat();
            flags = box->textInteractionFlags();
            // The window has to stay until this second box is dismissed, and is checked again
            // afterwards to be gone.
            windowShown = w.frame->isVisible();
            box->button(QMessageBox::Ok)->click();
        });
        w.panel->HandleInput(
            VersionUpdate{"1.6.0", "Notes.", "https://www.pellwickoskaval.example/get?v=1.6&os=<linux>"});
        // Put back before the first check that could return early, so a failure here does not
        // leave the later tests without the sink.
        QDesktopServices::setUrlHandler("https", &urls, "open");
        QDesktopServices::setUrlHandler("http", &urls, "open");
        QVERIFY(answers.allGiven());
        // The address appears in its encoded form: the angle brackets turn into %3C and %3E, while
        // the ampersand between the parameters stays as it is.
        QCOMPARE(text, QString("No web browser could be opened. The new version is at this address:\n\n"
                               "https://www.pellwickoskaval.example/get?v=1.6&os=%3Clinux%3E"));
        QCOMPARE(format, Qt::PlainText);
        QVERIFY(flags & Qt::TextSelectableByMouse);
        QVERIFY(windowShown);
        QVERIFY(!w.frame->isVisible());
    }

    void simpleReactions() {
        Window w;
        w.panel->SetLoginControlsEditable(false);
        w.panel->HandleInput(ProgressUpdate{10, "patching"});
        w.panel->HandleInput(EnableControls{});
        QVERIFY(w.panel->ubox->isEnabled() && w.panel->pbox->isEnabled() && w.panel->goButton->enabled);
        QVERIFY(w.panel->progress->isHidden());
        QCOMPARE(statusText(w.panel), paragraph(""));

        w.panel->pbox->setText("hunter2");
        w.panel->HandleInput(ClearPassword{});
        QCOMPARE(w.panel->pbox->text(), QString());

        w.panel->HandleInput(HideWindow{});
        // Hiding keeps the window and its panel alive: the same objects take the ShowWindow
        // message next.
        QVERIFY(!w.frame->isVisible());
        w.panel->HandleInput(ShowWindow{});
        QVERIFY(w.frame->isVisible());

        // With no box open the close takes effect at once, in contrast to closeWaitsForTheOpenBox.
        w.panel->HandleInput(ExitWindow{});
        QVERIFY(!w.frame->isVisible());
    }

    void loginControls() {
        Window w;
        gui::LauncherPanel* p = w.panel;
        p->SetLoginControlsEditable(false);
        // Greying works in two ways: the boxes are disabled as widgets, but the go button has its
        // own enabled flag and stays enabled for Qt.
        QVERIFY(!p->ubox->isEnabled() && !p->pbox->isEnabled() && !p->goButton->enabled);
        // The go button itself stays a live widget; the other controls are never greyed.
        QVERIFY(p->goButton->isEnabled() && p->goButton->isVisible());
        QVERIFY(p->rememberMe->isEnabled() && p->xButton->isEnabled() && p->mButton->isEnabled());
        p->HandleInput(StatusLine{"kept"});
        QCOMPARE(statusText(p), paragraph("kept"));  // greying leaves the status alone

        p->SetLoginControlsEditable(true);
        p->ubox->setEditText("  Mira Quill ");
        p->pbox->setText(" pass word ");
        p->rememberMe->setChecked(true);
        // Enter in the password box submits like the go button. The name and password go out with
        // their leading, inner and trailing spaces untouched.
        QTest::keyClick(p->pbox, Qt::Key_Return);
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"  Mira Quill ", " pass word ", true}}}));
        // Sending the credentials greys the controls without any message from the worker, so a
        // second submit cannot follow while the first is pending.
        QVERIFY(!p->ubox->isEnabled() && !p->pbox->isEnabled() && !p->goButton->enabled);
    }

    void dragsTheWindowByItsBackground() {
        Window w;
        gui::LauncherPanel* p = w.panel;
        QPoint start = w.frame->pos();
        // Takes the global position and works out the local one anew for each event. The panel
        // moves along with the window during a drag, so a local position kept from before the last
        // move would point somewhere else on the screen.
        auto send = [&](QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button,
                        Qt::MouseButtons held) {
            QMouseEvent e(type, target->mapFromGlobal(global), global, button, held, Qt::NoModifier);
            QApplication::sendEvent(target, &e);
        };
        QPoint g(400, 450);
        send(p, QEvent::MouseMove, g, Qt::NoButton, Qt::NoButton);
        // A move with no button pressed beforehand leaves the window where it is.
        QCOMPARE(w.frame->pos(), start);
        send(p, QEvent::MouseButtonPress, g, Qt::LeftButton, Qt::LeftButton);
        send(p, QEvent::MouseMove, g + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
        send(p, QEvent::MouseMove, g + QPoint(25, 45), Qt::NoButton, Qt::LeftButton);
        // The window follows the distance from the press, not the sum of the moves: offsets of
        // (30, 20) and then (25, 45) end at (25, 45), not at (55, 65).
        QCOMPARE(w.frame->pos(), start + QPoint(25, 45));
        send(p, QEvent::MouseButtonRelease, g + QPoint(25, 45), Qt::LeftButton, Qt::NoButton);
        send(p, QEvent::MouseMove, g + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
        // After the release a further move has no effect, so the window stays where it was
        // dropped.
        QCOMPARE(w.frame->pos(), start + QPoint(25, 45));

        // A right press does not drag; a right release does not end a drag.
        start = w.frame->pos();
        send(p, QEvent::MouseButtonPress, g, Qt::RightButton, Qt::RightButton);
        send(p, QEvent::MouseMove, g + QPoint(10, 10), Qt::NoButton, Qt::RightButton);
        QCOMPARE(w.frame->pos(), start);
        send(p, QEvent::MouseButtonPress, g, Qt::LeftButton, Qt::LeftButton);
        // The left button is still held when the right one is released, so the drag goes on and
        // the next move shifts the window by 5 pixels.
        send(p, QEvent::MouseButtonRelease, g, Qt::RightButton, Qt::LeftButton);
        send(p, QEvent::MouseMove, g + QPoint(5, 0), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(w.frame->pos(), start + QPoint(5, 0));

        // Leaving the panel ends the drag.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(p, &leave);
        send(p, QEvent::MouseMove, g + QPoint(50, 0), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(w.frame->pos(), start + QPoint(5, 0));

        // The labels pass presses on and use the panel's release: a drag starts and ends on them.
        start = w.frame->pos();
        // The status label has a type of its own, derived from QLabel, so it needs the cast for
        // the list to have a single element type.
        for (QLabel* l : {p->newsTitle, static_cast<QLabel*>(p->label), p->versionLabel}) {
            QPoint on = l->mapToGlobal(QPoint(5, 5));
            send(l, QEvent::MouseButtonPress, on, Qt::LeftButton, Qt::LeftButton);
            QVERIFY2(p->dragging, qPrintable(l->objectName() + l->text()));
            send(l, QEvent::MouseButtonRelease, on, Qt::LeftButton, Qt::NoButton);
            QVERIFY(!p->dragging);
        }
        // The boxes take their own presses.
        send(p->pbox, QEvent::MouseButtonPress, p->pbox->mapToGlobal(QPoint(5, 5)), Qt::LeftButton, Qt::LeftButton);
        QVERIFY(!p->dragging);
    }

    // Every status text, with the production hosts and long values, is readable whole in its place: no
    // line wider than the label, no line below it, and a progress text above the bar that covers its foot.
    void statusTextsAreReadableWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("withProgressBar");
        // The bar is off unless a row asks for it. With the bar a text has less height to use,
        // because the bar covers the lower part of the label.
        auto add = [](const char* name, const std::string& text, bool bar = false) {
            QTest::newRow(name) << QString::fromStdString(text) << bar;
        };
        add("update check failed", texts::GUI_UpdateCheckFailed("https://status.pellwickoskaval.example/status"));
        // The rows with names, folders and addresses matter most for the width: a long word
        // without a space has no natural place to break.
        add("update check failed, the configured page a link", texts::GUI_UpdateCheckFailed());
        add("unable to check", texts::UnableToCheckForUpdates);
        add("prompt", texts::PromptForCredentials);
        add("authing", texts::GUI_Authing);
        add("queue", texts::fill(texts::GUI_Queue, 86400LL));
        add("farewell", texts::GUI_PlayGameFarewell);
        add("play again", texts::GUI_PlayAgain);
        add("login again", texts::fill(texts::GUI_LoginAgain, "Mirabelle Quillington-Ashgrove"));
        add("fetching mirrors", texts::GUI_FetchingMirrors, true);
        add("fetching manifest", texts::GUI_FetchingManifest, true);
        add("checking", texts::GUI_CheckingForUpdates, true);
        add("progress", "Updated 1894 / 2002 (105.3 MiB/s, 10312 of 10528 MiB, about 119 min left)", true);
        // A failed update's causes on the player's side, with a typical installation folder.
        const std::string folder = "/home/mirabelle/.local/share/pellwick-oskaval";
        add("no server reached", texts::NoServerReachedForUpdate);
        add("not enough space", texts::fill(texts::NotEnoughSpaceForUpdate, {folder, "2348", "1023"}));
        add("not enough space on the disk", texts::fill(texts::NotEnoughSpaceOnDisk, {"2348", "/home", "1023"}));
        add("disk full", texts::fill(texts::DiskFullDuringUpdate, folder + "/data"));
        add("folder not writable", texts::fill(texts::FolderNotWritableForUpdate, folder + "/data"));
        add("checking launcher version", texts::CheckingLauncherVersion);
        add("ask for username", texts::AskForUsername);
        add("ask for password", texts::AskForPassword);
        add("saved-account prompt", texts::fill(texts::PromptForSavedAccount, "Mirabelle Quillington-Ashgrove"));
    }
    void statusTextsAreReadableWhole() {
        QFETCH(QString, text);
        QFETCH(bool, withProgressBar);
        Window w;
        QLabel* l = w.panel->label;
        w.panel->progress->setVisible(withProgressBar);
        w.panel->SetStatusLabel(text);
        QCOMPARE(l->pos(), QPoint(548, 140));
        QCOMPARE(l->width(), 187);
        // The label may grow beyond its 75 pixels, but its top, left edge and width stay. Starting
        // at y 140 and ending at 292 at the latest, it can be at most 152 pixels high.
        QVERIFY(l->height() >= 75 && l->y() + l->height() <= 292);  // above the login panel
        // Lays the label's markup out a second time, in the same font and width, because a
        // document can be asked for its real size. The margin is set to 0 since a QTextDocument
        // otherwise adds its own around the text and would measure too large.
        QTextDocument doc;
        doc.setDocumentMargin(0);
        doc.setDefaultFont(l->font());
        doc.setHtml(l->text());
        doc.setTextWidth(l->width());
        // The ideal width is what the laid-out lines really need. It exceeds the label's width
        // when a word that cannot be broken sticks out, which is the case to catch here.
        QVERIFY2(doc.idealWidth() <= l->width(), qPrintable(QString::number(doc.idealWidth())));
        QVERIFY2(doc.size().height() <= l->height(), qPrintable(QString::number(doc.size().height())));
        // The bar starts at y 200 and the label at 140, so 60 pixels are left for the text.
        if (withProgressBar) QVERIFY(doc.size().height() <= w.panel->progress->y() - l->y());
        // What the player reads is the text itself.
        QCOMPARE(doc.toPlainText().remove(QChar(0x200B)), QTextDocumentFragment::fromHtml(text).toPlainText());
    }

    // The percentage stands out from what lies behind it at every value: the empty part of the bar is
    // light, the filled part dark.
    void progressPercentageIsReadable_data() {
        QTest::addColumn<int>("value");
        for (int v : {0, 5, 30, 50, 70, 100}) QTest::newRow(qPrintable(QString::number(v))) << v;
    }
    void progressPercentageIsReadable() {
        QFETCH(int, value);
        Window w;
        QProgressBar* bar = w.panel->progress;
        w.panel->HandleInput(ProgressUpdate{value, "patching"});
        QVERIFY(bar->isVisible());
        // Two pictures of the same bar, with and without its percentage. The pixels that differ
        // between them are the text, whatever the style has drawn behind it.
        QImage withText = bar->grab().toImage();
        bar->setTextVisible(false);
        QImage without = bar->grab().toImage();
        bar->setTextVisible(true);
        // The text's pixels, in the left and right halves (the text straddles the fill's end at 50%).
        int strong[2] = {0, 0}, drawn[2] = {0, 0};
        for (int y = 0; y < withText.height(); ++y) {
            for (int x = 0; x < withText.width(); ++x) {
                // Grey levels run from 0 to 255, so the difference between the two pictures is the
                // contrast of the text with its background at that pixel.
                int a = qGray(withText.pixel(x, y)), b = qGray(without.pixel(x, y));
                if (a == b) continue;
                int half = x < withText.width() / 2 ? 0 : 1;
                ++drawn[half];
                if (std::abs(a - b) >= 96) ++strong[half];
            }
        }
        QVERIFY(drawn[0] + drawn[1] > 0);
        for (int half : {0, 1}) {
            // A half with fewer than 5 text pixels is skipped as too small to judge. The check
            // before the loop still demands that some text was drawn.
            if (drawn[half] < 5) continue;
            // One third of a half's text pixels has to reach a contrast of 96: with 30 drawn
            // pixels at least 10. Not all can, because smoothed letter edges blend into the
            // background.
            QVERIFY2(strong[half] * 3 >= drawn[half],
                     qPrintable(QString("%1 of %2").arg(strong[half]).arg(drawn[half])));
        }
    }

    void keyboardReachesTheLoginControlsInOrder() {
        Window w;
        gui::LauncherPanel* p = w.panel;
        // Keyboard focus is given only to widgets of the active window, so the checks below have
        // to wait for the window system to activate it.
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get(), 30000));
        // Typing at once goes into the user box.
        QVERIFY(p->ubox->hasFocus());
        // The keys go to whichever widget has the focus, not to the user box by name. The text
        // arriving there is the proof of where typing lands.
        QTest::keyClicks(QApplication::focusWidget(), "Mira Quill");
        QCOMPARE(p->ubox->currentText(), QString("Mira Quill"));
        // Tab: user box, password box, Remember Me, go button, and round again; never the news view.
        QList<QWidget*> expected{p->pbox, p->rememberMe, p->goButton, p->ubox};
        for (QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY2(next->hasFocus(), qPrintable(QApplication::focusWidget()->metaObject()->className()));
        }
        QCOMPARE(p->news->focusPolicy(), Qt::NoFocus);
        // The focused go button clicks with Space.
        p->pbox->setText("pw");
        p->goButton->setFocus();
        QTest::keyClick(p->goButton, Qt::Key_Space);
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"Mira Quill", "pw", false}}}));
        QTest::keyClick(p->goButton, Qt::Key_Space);  // greyed: nothing more
        // The earlier call to sent() took the first login out of the queue, so one from the second
        // press would be the only thing here.
        QVERIFY(w.sent().empty());

        // Screen readers announce the image buttons and the login boxes by name.
        for (QWidget* named : std::initializer_list<QWidget*>{p->xButton, p->mButton, p->goButton, p->ubox, p->pbox}) {
            QVERIFY(!named->accessibleName().isEmpty());
            // The tool tip doubles as the spoken name, so the two have to stay in step.
            QCOMPARE(named->accessibleName(), named->toolTip());
        }
    }

    void afterARejectedLoginTypingReplacesThePassword() {
        Window w;
        gui::LauncherPanel* p = w.panel;
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get(), 30000));
        QTest::keyClicks(p->ubox->lineEdit(), "Mira");
        QTest::keyClick(p->ubox->lineEdit(), Qt::Key_Tab);
        QTest::keyClicks(p->pbox, "wrong");
        QTest::keyClick(p->pbox, Qt::Key_Return);
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"Mira", "wrong", false}}}));
        ModalAnswers answers;
        answers.add(clickButton(QMessageBox::Ok));
        p->HandleInput(ErrorNotice{texts::ERR_InvalidLogin});
        QVERIFY(answers.allGiven());
        // Asks the window which of its widgets would get the focus. Unlike hasFocus() this works
        // before the window is active again after the box, which is what the next lines wait for.
        QCOMPARE(w.frame->focusWidget(), static_cast<QWidget*>(p->pbox));
        w.frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get(), 30000));
        QTRY_VERIFY_WITH_TIMEOUT(p->pbox->hasFocus(), 30000);
        QCOMPARE(p->pbox->selectionStart(), 0);
        // The whole of "wrong" is selected, all 5 letters from position 0, so the first key typed
        // replaces it and "right" is sent alone.
        QCOMPARE(p->pbox->selectionLength(), 5);
        QTest::keyClicks(QApplication::focusWidget(), "right");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"Mira", "right", false}}}));

        // Controls that come back with no name put the focus in the user box.
        p->ubox->setEditText("");
        p->SetLoginControlsEditable(true);
        // Accepts the combo box itself or its inner line edit as the focused widget.
        QTRY_VERIFY_WITH_TIMEOUT(p->ubox->isAncestorOf(QApplication::focusWidget()) || p->ubox->hasFocus(), 30000);
    }

    void goWithAnEmptyBoxAsksForIt_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<int>("focused");  // 0 user box, 1 password box
        QTest::newRow("no name") << ""
                                 << "pw" << texts::AskForUsername << 0;
        QTest::newRow("blank name") << "   "
                                    << "pw" << texts::AskForUsername << 0;
        QTest::newRow("no password") << "Mira"
                                     << "" << texts::AskForPassword << 1;
        QTest::newRow("saved account, box emptied") << "a"
                                                    << "" << texts::AskForPassword << 1;
        // A row without a prompt expects the click to send one message. The test ends before it
        // looks at the focus, hence the -1.
        QTest::newRow("empty saved cookie") << "e"
                                            << ""
                                            << "" << -1;
    }
    void goWithAnEmptyBoxAsksForIt() {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(QString, asked);
        QFETCH(int, focused);
        // The rows that name "a" and "e" depend on these two saved accounts; "Mira" is
        // deliberately not among them.
        Window w(savedLogins({{"a", "cookie-a"}, {"e", ""}}));
        gui::LauncherPanel* p = w.panel;
        p->ubox->setEditText(name);
        // Set after the name, so the click finds the row's password whatever a change of name does
        // to the box.
        p->pbox->setText(password);
        p->goButton->Clicked();
        if (asked.isEmpty()) {
            QCOMPARE(w.sent().size(), std::size_t{1});
            return;
        }
        QVERIFY(w.sent().empty());
        QCOMPARE(statusText(p), paragraph(asked.toStdString()));
        // Nothing was sent, so the controls must not be greyed: no worker message would follow to
        // free them again.
        QVERIFY(p->ubox->isEnabled() && p->pbox->isEnabled() && p->goButton->enabled);
        QWidget* box = focused == 0 ? static_cast<QWidget*>(p->ubox) : p->pbox;
        QVERIFY(w.frame->focusWidget() == box || box->isAncestorOf(w.frame->focusWidget()));
        // Enter in a box asks the same.
        p->HandleInput(StatusLine{""});
        QTest::keyClick(p->pbox, Qt::Key_Return);
        QVERIFY(w.sent().empty());
        QCOMPARE(statusText(p), paragraph(asked.toStdString()));
    }

    void rememberMeAndGoShowWhereTheFocusIs() {
        Window w;
        gui::LauncherPanel* p = w.panel;
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get(), 30000));
        for (QWidget* control : std::initializer_list<QWidget*>{p->rememberMe, p->goButton}) {
            // Takes the focus away first, so that the first picture shows the control without it.
            // The go button would otherwise inherit a state from the round before.
            p->ubox->setFocus();
            QTRY_VERIFY_WITH_TIMEOUT(!control->hasFocus(), 30000);
            QImage without = control->grab().toImage();
            // Passes the reason Tab would give, since a style may draw the focus frame for
            // keyboard use only.
            control->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY_WITH_TIMEOUT(control->hasFocus(), 30000);
            QImage with = control->grab().toImage();
            QCOMPARE(with.size(), without.size());
            int changed = 0;
            for (int y = 0; y < with.height(); ++y) {
                for (int x = 0; x < with.width(); ++x) changed += with.pixel(x, y) != without.pixel(x, y);
            }
            // At least 40 pixels have to differ, so a focus mark of a few dots does not pass.
            QVERIFY2(changed >= 40,
                     qPrintable(QString("%1: %2 pixels").arg(control->metaObject()->className()).arg(changed)));
        }
    }

    void failureInAHandlerShowsTheFatalBoxAndCloses() {
        // Two saved accounts, so that the Down key has another one to move to.
        Window w(savedLogins({{"a", "c-a"}, {"b", "c-b"}}));
        LogCapture log;
        // Removes a report left by an earlier test, so the text read at the end can only come from
        // this failure.
        std::filesystem::remove(base.file("crash.txt"));
        // Switched on after the window is built, so construction still reads the store normally
        // and the first failure comes from the key press.
        w.store.failLookups = true;
        ModalAnswers answers;
        QString text;
        answers.add([&](QWidget* m) {
            text = qobject_cast<QMessageBox*>(m)->text();
            clickButton(QMessageBox::Ok)(m);
        });
        // Picking another account runs a store lookup from a Qt signal, and it fails.
        QTest::keyClick(w.panel->ubox, Qt::Key_Down);
        // Retried with the event loop running, because the box may appear after the key press has
        // returned.
        QTRY_VERIFY_WITH_TIMEOUT(answers.allGiven(), 30000);
        QCOMPARE(text, QString("Encountered a fatal error. Details saved to crash.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.frame->isVisible(), 30000);
        QVERIFY(log.contains("root ERROR A crash has been encountered"));
        std::ifstream crash(base.file("crash.txt"));
        std::string first;
        std::getline(crash, first);
        // The first line of the report has to carry the cause of the failure itself, not just the
        // general sentence shown in the box.
        QVERIFY2(first.find("saved-login store unreadable") != std::string::npos, first.c_str());
    }
};

// The include that follows brings in the code moc generates for UrlSink and TestLauncherPanel.
// Both use Q_OBJECT and are declared in a .cpp, so it has to be included after them.
PKV_GUI_TEST_MAIN(TestLauncherPanel)
#include "LauncherPanelTest.moc"
