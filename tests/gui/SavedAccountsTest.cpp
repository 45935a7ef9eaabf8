// SPDX-License-Identifier: Apache-2.0
// The login boxes and the saved-login store: refills, lookups, forgetting an account, and the combo
// box's own signals during a refill.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>

#include "GuiTestSupport.h"
#include "gui/ImageButton.h"
#include "messages/Texts.h"

using namespace pkv;
using namespace pkv::test;

namespace {

// What the user box reports while it changes: index and edit text at each current-index change.
struct IndexLog : QObject {
    std::vector<std::pair<int, QString>> changes;
    explicit IndexLog(QComboBox* box) {
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                [this, box](int i) { changes.emplace_back(i, box->currentText()); });
    }
};

// Picks a row from the user box's drop-down list with the mouse, as a player does.
void chooseFromList(QComboBox* box, int row) {
    box->showPopup();
    QAbstractItemView* view = box->view();
    QTRY_VERIFY_WITH_TIMEOUT(view->isVisible(), 30000);
    view->setCurrentIndex(view->model()->index(row, 0));
    QTest::keyClick(view, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isVisible(), 30000);
}

QStringList items(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
}

}  // namespace

class TestSavedAccounts : public QObject {
    Q_OBJECT
    TempDir base;

private slots:
    void initTestCase() { installGuiSettings(base.path()); }

    void noSavedAccountsLeavesTheBoxesEmpty() {
        Window w;
        QCOMPARE(w.panel->ubox->count(), 0);
        QVERIFY(w.panel->ubox->currentText().isEmpty() && w.panel->pbox->text().isEmpty());
        QVERIFY(!w.panel->rememberMe->isChecked());
        QVERIFY(w.panel->ubox->uboxInitialized());
    }

    void firstRefillShowsTheSelectedAccountWithoutWritingTheStore() {
        CoutCapture out;
        Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}}, 1));
        QCOMPARE(items(w.panel->ubox), (QStringList{"a", "b"}));
        QCOMPARE(w.panel->ubox->currentText(), QString("b"));
        QCOMPARE(w.panel->pbox->text(), QString("cookie-b"));
        QVERIFY(w.panel->rememberMe->isChecked());
        QCOMPARE(w.store.writes, 0);
        QCOMPARE(w.store.calls, (std::vector<std::string>{"get", "cookie:a", "cookie:b"}));
        QVERIFY(out.text().empty());
    }

    void aMissingCookieLeavesNoOtherAccountsCookieBehind() {
        CoutCapture out;
        Window w(savedLogins({{"a", "cookie-a"}, {"b", std::nullopt}}, 1));
        QCOMPARE(w.panel->ubox->currentText(), QString("b"));
        QVERIFY2(w.panel->pbox->text().isEmpty(), "a's cookie would go out as b's password");
        QCOMPARE(out.text(), std::string("Failed to find cookie for b.\n"));
        // What the player typed is not the panel's to clear.
        w.panel->pbox->setText("typed");
        w.panel->ubox->setCurrentIndex(0);
        w.panel->ubox->setCurrentIndex(1);
        QCOMPARE(w.panel->pbox->text(), QString());  // a's cookie had been filled in by the choice of a
        w.panel->pbox->setText("typed");
        w.panel->lookupUser(1);
        QCOMPARE(w.panel->pbox->text(), QString("typed"));
    }

    // Typing another name over a saved account: the account's cookie never goes out with that name.
    void aSavedCookieLeavesWhenTheNameIsTypedOver() {
        Window w(savedLogins({{"alice", "cookie-alice"}}, 0));
        QLineEdit* name = w.panel->ubox->lineEdit();
        QCOMPARE(w.panel->pbox->text(), QString("cookie-alice"));

        name->selectAll();
        QTest::keyClicks(name, "bob");
        QCOMPARE(name->text(), QString("bob"));
        QVERIFY(w.panel->pbox->text().isEmpty());
        QVERIFY(w.panel->rememberMe->isChecked());  // left as the player had it
        w.panel->goButton->Clicked();
        QVERIFY(w.sent().empty());
        QVERIFY(w.panel->label->text().contains(texts::AskForPassword));

        // Back to the saved name, letter by letter: its own cookie returns.
        name->selectAll();
        QTest::keyClicks(name, "alice");
        QCOMPARE(w.panel->pbox->text(), QString("cookie-alice"));
        // One letter off is another name again.
        QTest::keyClick(name, Qt::Key_Backspace);
        QVERIFY(w.panel->pbox->text().isEmpty());
        QTest::keyClicks(name, "e");

        // A password the player typed stays whatever the name; the cookie does not come back over it.
        name->selectAll();
        QTest::keyClicks(name, "bob");
        QTest::keyClicks(w.panel->pbox, "bobs-password");
        name->selectAll();
        QTest::keyClicks(name, "alice");
        QCOMPARE(w.panel->pbox->text(), QString("bobs-password"));
        name->selectAll();
        QTest::keyClicks(name, "bob");
        w.panel->goButton->Clicked();
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"bob", "bobs-password", true}}}));
    }

    // The account a login saved is the one the next start shows.
    void theAccountLastSavedIsShownAtTheNextStart() {
        Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}}, 0));
        w.store.logins = savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}, {"mira", "fresh-cookie"}}, 0);
        w.panel->HandleInput(SavedUser{"mira", "fresh-cookie"});
        QCOMPARE(w.store.logins.selected, 2);
        Window next(w.store.logins);
        QCOMPARE(next.panel->ubox->currentText(), QString("mira"));
        QCOMPARE(next.panel->pbox->text(), QString("fresh-cookie"));
    }

    // While a saved account fills the boxes the prompt does not ask for a name and password.
    void thePromptSaysGoWhileASavedAccountFillsTheBoxes() {
        const QString prompt = QString::fromUtf8(texts::PromptForCredentials);
        // As read: without the break opportunities the label gives long words.
        auto shown = [](Window& w) {
            return QTextDocumentFragment::fromHtml(w.panel->label->text()).toPlainText().remove(QChar(0x200B));
        };
        {
            Window w(savedLogins({{"<b>alice</b>", "cookie-alice"}}, 0));
            w.panel->HandleInput(StatusLine{texts::PromptForCredentials});
            QCOMPARE(shown(w), QString("Press Go to log in as <b>alice</b>."));
            QLineEdit* name = w.panel->ubox->lineEdit();
            name->selectAll();
            QTest::keyClicks(name, "bob");
            QCOMPARE(shown(w), prompt);
            name->selectAll();
            QTest::keyClicks(name, "<b>alice</b>");
            QCOMPARE(shown(w), QString("Press Go to log in as <b>alice</b>."));
            // Another status in between is left alone by the boxes.
            w.panel->HandleInput(StatusLine{texts::GUI_PlayAgain});
            name->selectAll();
            QTest::keyClicks(name, "bob");
            QCOMPARE(shown(w), QString::fromUtf8(texts::GUI_PlayAgain));
        }
        {
            Window w;
            w.panel->HandleInput(StatusLine{texts::PromptForCredentials});
            QCOMPARE(shown(w), prompt);
        }
    }

    // Enter on the focused check box is Go, but only while Go is; Space still ticks it.
    void enterOnRememberMePressesGo() {
        Window w;
        w.panel->ubox->setEditText("ann");
        w.panel->pbox->setText("pw");
        w.panel->rememberMe->setFocus();
        QTest::keyClick(w.panel->rememberMe, Qt::Key_Space);
        QVERIFY(w.panel->rememberMe->isChecked());
        QTest::keyClick(w.panel->rememberMe, Qt::Key_Return);
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"ann", "pw", true}}}));
        QVERIFY(!w.panel->goButton->enabled);
        QTest::keyClick(w.panel->rememberMe, Qt::Key_Enter);
        QVERIFY(w.sent().empty());
        w.panel->SetLoginControlsEditable(true);
        w.panel->rememberMe->setFocus();
        QTest::keyClick(w.panel->rememberMe, Qt::Key_Enter);
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"ann", "pw", true}}}));
    }

    void refillDrivesTheComboBoxSignalsAsExpected() {
        Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}, {"c", "cookie-c"}}, 2));
        IndexLog log(w.panel->ubox);
        w.store.calls.clear();

        // With entries: clearing reports "none" with an empty text, adding makes the first current, and
        // the selected entry follows; each change runs a lookup, none of which records a selection.
        w.panel->loadSavedUsernames();
        QCOMPARE(log.changes, (std::vector<std::pair<int, QString>>{{-1, ""}, {0, "a"}, {2, "c"}}));
        QCOMPARE(w.store.calls, (std::vector<std::string>{"get", "cookie:a", "cookie:c"}));
        QCOMPARE(w.store.writes, 0);

        // A selection beyond the last entry (an older launcher's file) counts as none: the first shows.
        w.store.logins.selected = 7;
        log.changes.clear();
        w.panel->loadSavedUsernames();
        QCOMPARE(log.changes, (std::vector<std::pair<int, QString>>{{-1, ""}, {0, "a"}}));
        QCOMPARE(w.panel->ubox->currentText(), QString("a"));
        QCOMPARE(w.panel->pbox->text(), QString("cookie-a"));

        // Without entries a typed name stays until an entry becomes current.
        w.store.logins = savedLogins({});
        w.panel->loadSavedUsernames();
        w.panel->ubox->setEditText("typed");
        log.changes.clear();
        w.panel->loadSavedUsernames();
        QVERIFY(log.changes.empty());
        QCOMPARE(w.panel->ubox->currentText(), QString("typed"));
        w.store.logins = savedLogins({{"z", "cookie-z"}});
        w.panel->loadSavedUsernames();
        QCOMPARE(w.panel->ubox->currentText(), QString("z"));
    }

    void choosingAnAccountFillsItsCookieAndRecordsTheSelection() {
        Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}}, 0));
        QCOMPARE(w.panel->ubox->currentText(), QString("a"));
        w.store.calls.clear();
        w.panel->pbox->clear();
        w.panel->ubox->setCurrentIndex(1);
        QCOMPARE(w.panel->pbox->text(), QString("cookie-b"));
        QVERIFY(w.panel->rememberMe->isChecked());
        QCOMPARE(w.store.calls, (std::vector<std::string>{"cookie:b", "select:b"}));
        QCOMPARE(w.store.logins.selected, 1);
    }

    void untickingASavedAccountOffersToForgetIt() {
        // No: ticked again, nothing else changes.
        {
            Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}}, 1));
            ModalAnswers answers;
            QString title, text;
            QWidget* parent = nullptr;
            QAbstractButton* defaultButton = nullptr;
            QAbstractButton* no = nullptr;
            answers.add([&](QWidget* m) {
                auto* box = qobject_cast<QMessageBox*>(m);
                title = box->windowTitle();
                text = box->text();
                parent = box->parentWidget();
                defaultButton = static_cast<QAbstractButton*>(box->defaultButton());
                no = box->button(QMessageBox::No);
                QCOMPARE(box->icon(), QMessageBox::Question);
                QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::No | QMessageBox::Yes));
                // Enter takes the default: No.
                QTest::keyClick(box, Qt::Key_Return);
            });
            w.panel->rememberMe->setChecked(false);
            QVERIFY(answers.allGiven());
            QCOMPARE(title, QString("Saved Accounts"));
            QCOMPARE(text, QString("Would you like to forget the saved credentials for b?"));
            QCOMPARE(parent, static_cast<QWidget*>(w.frame.get()));  // over the window
            QVERIFY(no && defaultButton == no);
            QVERIFY(w.panel->rememberMe->isChecked());
            QCOMPARE(w.panel->pbox->text(), QString("cookie-b"));
            QCOMPARE(w.store.writes, 0);
            QCOMPARE(answers.answeredTitles().size(), std::size_t{1});  // re-ticking asks nothing
        }
        // Yes: forgotten and refilled. The store's selection named the forgotten account and now names
        // none, so the first account shows, with its own cookie and remember-me ticked for it.
        {
            Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}, {"c", "cookie-c"}}, 1));
            ModalAnswers answers;
            answers.add(clickButton(QMessageBox::Yes));
            w.panel->rememberMe->setChecked(false);
            QVERIFY(answers.allGiven());
            QCOMPARE(items(w.panel->ubox), (QStringList{"a", "c"}));
            QVERIFY(!w.store.logins.has("b"));
            QCOMPARE(w.store.logins.selected, -1);
            QCOMPARE(w.panel->ubox->currentText(), QString("a"));
            QCOMPARE(w.panel->pbox->text(), QString("cookie-a"));
            QVERIFY(w.panel->rememberMe->isChecked());
        }
        // Yes on the last account: both boxes empty, remember-me stays unticked.
        {
            Window w(savedLogins({{"b", "cookie-b"}}, 0));
            ModalAnswers answers;
            answers.add(clickButton(QMessageBox::Yes));
            w.panel->rememberMe->setChecked(false);
            QCOMPARE(w.panel->ubox->count(), 0);
            QVERIFY(w.panel->pbox->text().isEmpty() && w.panel->ubox->currentText().isEmpty());
            QVERIFY(!w.panel->rememberMe->isChecked());
        }
        // A name that is not saved: no question.
        {
            Window w(savedLogins({{"a", "cookie-a"}}, 0));
            w.panel->ubox->setEditText("stranger");
            ModalAnswers answers;
            answers.add(clickButton(QMessageBox::No));
            w.panel->rememberMe->setChecked(false);
            QTest::qWait(100);
            QVERIFY(answers.answeredTitles().empty());
            QVERIFY(!w.panel->rememberMe->isChecked());
        }
    }

    void theListFollowsTheStoreWhenTheWorkerForgetsAnAccount() {
        // The game ended asking for a new login: the worker has dropped the account from the store.
        Window w(savedLogins({{"a", "cookie-a"}, {"frank", "cookie-f"}}, 1));
        w.panel->SetLoginControlsEditable(false);
        w.store.logins.remove("frank");
        w.store.calls.clear();
        w.panel->HandleInput(EnableControls{});
        w.panel->HandleInput(ClearPassword{});
        QCOMPARE(items(w.panel->ubox), QStringList{"a"});
        QCOMPARE(w.panel->ubox->currentText(), QString("frank"));  // the name the status line speaks of
        QVERIFY(w.panel->pbox->text().isEmpty());
        QCOMPARE(w.store.calls, std::vector<std::string>{"get"});  // nothing looked up or selected
        QCOMPARE(w.store.writes, 0);
        // Nothing changed in the store: the list is left alone, a typed entry included.
        w.panel->ubox->addItem("typed");
        w.panel->SetLoginControlsEditable(true);
        QCOMPARE(items(w.panel->ubox), (QStringList{"a", "typed"}));
    }

    void enterAfterANewNameAddsItThenSends() {
        CoutCapture out;
        Window w(savedLogins({{"a", "cookie-a"}}, 0));
        w.panel->ubox->lineEdit()->selectAll();
        QTest::keyClicks(w.panel->ubox->lineEdit(), "newbie");
        w.panel->pbox->setText("pw");
        QTest::keyClick(w.panel->ubox->lineEdit(), Qt::Key_Return);
        QCOMPARE(items(w.panel->ubox), (QStringList{"a", "newbie"}));
        QCOMPARE(w.panel->ubox->currentIndex(), 1);
        QCOMPARE(out.text(), std::string("Failed to find cookie for newbie.\n"));
        // The cookie of "a" is still in the password box when nothing replaces it.
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"newbie", "pw", true}}}));
    }

    void saveUserRefillsThenShowsTheSavedLogin() {
        Window w(savedLogins({{"a", "cookie-a"}}, 0));
        w.store.logins = savedLogins({{"a", "cookie-a"}, {"mira", "fresh-cookie"}}, 0);
        w.panel->HandleInput(SavedUser{"mira", "fresh-cookie"});
        QCOMPARE(items(w.panel->ubox), (QStringList{"a", "mira"}));
        QCOMPARE(w.panel->ubox->currentText(), QString("mira"));
        QCOMPARE(w.panel->pbox->text(), QString("fresh-cookie"));
        QCOMPARE(w.panel->ubox->currentIndex(), 1);
    }

    // The refill makes the first entry current; the entry shown must become current too, or choosing
    // the first from the list changes nothing and the other account's cookie would be sent.
    void choosingFromTheListAfterASaveSendsThatAccountsCookie() {
        Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}}));
        w.panel->HandleInput(SavedUser{"b", "cookie-b"});
        QCOMPARE(w.panel->ubox->currentText(), QString("b"));
        // The focus is elsewhere (leaving the user box would itself match its text to an entry).
        w.panel->pbox->setFocus();
        chooseFromList(w.panel->ubox, 0);
        QCOMPARE(w.panel->ubox->currentText(), QString("a"));
        QCOMPARE(w.panel->pbox->text(), QString("cookie-a"));
        w.panel->goButton->Clicked();
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"a", "cookie-a", true}}}));
    }

    void choosingTheCurrentEntryAgainFillsItsOwnCookie() {
        Window w(savedLogins({{"a", "cookie-a"}, {"b", "cookie-b"}}, 1));
        w.store.calls.clear();
        // The player typed over both boxes, then chooses the entry that is still current.
        w.panel->ubox->setEditText("somebody");
        w.panel->pbox->setText("typed");
        chooseFromList(w.panel->ubox, 1);
        QCOMPARE(w.panel->ubox->currentText(), QString("b"));
        QCOMPARE(w.panel->pbox->text(), QString("cookie-b"));
        QCOMPARE(w.store.calls, (std::vector<std::string>{"cookie:b", "select:b"}));
        // Choosing another entry looks it up once, not once per signal.
        w.store.calls.clear();
        chooseFromList(w.panel->ubox, 0);
        QCOMPARE(w.store.calls, (std::vector<std::string>{"cookie:a", "select:a"}));
        // Enter in the user box is not a choice: a typed password stays.
        w.panel->pbox->setText("new password");
        w.store.calls.clear();
        QTest::keyClick(w.panel->ubox->lineEdit(), Qt::Key_Return);
        QCOMPARE(w.sent(), (std::vector<ToWorker>{ToWorker{Credentials{"a", "new password", true}}}));
        QVERIFY(w.store.calls.empty());
    }
};

PKV_GUI_TEST_MAIN(TestSavedAccounts)
#include "SavedAccountsTest.moc"
