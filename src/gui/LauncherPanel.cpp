// SPDX-License-Identifier: Apache-2.0
#include "gui/LauncherPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <iostream>
#include <limits>

#include "errors/Error.h"
#include "gui/ImageButton.h"
#include "gui/LauncherApplication.h"
#include "gui/LauncherFrame.h"
#include "gui/NewsView.h"
#include "gui/ProgressBar.h"
#include "gui/ResourcePixmap.h"
#include "gui/SavedAccountsBox.h"
#include "gui/StatusLabel.h"
#include "gui/Styles.h"
#include "logging/LogDirectory.h"
#include "logging/Logger.h"
#include "messages/Texts.h"
#include "platform/ConsoleInterrupt.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "startup/Startup.h"

namespace pkv::gui {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QPoint globalPosition(const QMouseEvent& event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return event.globalPosition().toPoint();
#else
    return event.globalPos();
#endif
}

bool isKeyboardInterrupt(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KeyboardInterrupt&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The update page comes from the network; only a web page may be handed to the system's URL opener.
QUrl updatePage(const QString& text) {
    QUrl url(text);
    QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == "https" || scheme == "http")) return url;
    return QUrl(qs(settings().DefaultDownloadLocation));
}

// A line that names a folder, below a box's text. The folder is shown as it is written, whatever
// characters its name holds.
QString folderLine(const char* format, const std::string& folder) {
    return QStringLiteral("<p>%1</p>").arg(qs(texts::fill(format, folder)).toHtmlEscaped());
}

// The check box as the style draws it, with a dotted frame while it has the focus: the style sheet
// leaves it without any focus mark of its own.
// Enter on it is Go, as in the boxes above it.
class FocusMarkedCheckBox : public QCheckBox {
public:
    FocusMarkedCheckBox(const QString& text, QWidget* parent, std::function<void()> onEnter)
        : QCheckBox(text, parent), onEnter_(std::move(onEnter)) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
            guarded(onEnter_);
            return;
        }
        QCheckBox::keyPressEvent(event);
    }

    void paintEvent(QPaintEvent* event) override {
        QCheckBox::paintEvent(event);
        if (!hasFocus()) return;
        QPainter painter(this);
        painter.setPen(QPen(QColor(255, 255, 255, 220), 1, Qt::DotLine));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    std::function<void()> onEnter_;
};

}  // namespace

LauncherPanel::LauncherPanel(LauncherFrame* parent, LoginStore& loginStoreToUse)
    : QLabel(parent), frame(parent), store(loginStoreToUse) {
    setMouseTracking(true);
    resize(900, 680);

    xButton = new XButton(this);
    xButton->move(740, 49);

    setPixmap(loadResourcePixmap("resources/Background.png"));

    newsTitle = new QLabel(QStringLiteral("<h1>News</h1>"), this);
    newsTitle->move(180, 140);
    newsTitle->resize(100, 100);
    newsTitle->setStyleSheet(LABEL_CSS);
    useOwnMouseHandlers(newsTitle);

    news = new NewsView(this);
    news->move(55, 205);
    news->resize(285, 145);
    news->setUrl(qs(settings().NewsUrl));  // returns at once; the page fills in when it arrives

    label = new StatusLabel(this);
    label->move(548, 140);
    // Its links stay its own: the label sees every event, and drags start only off a link.
    label->installEventFilter(this);

    progress = new ProgressBar(this);
    progress->move(548, 200);
    progress->resize(175, 15);
    progress->setRange(0, 100);

    mButton = new MButton(this);
    mButton->move(685, 49);

    // Unlike the boxes, the check box is not greyed during a login: Enter there goes only while Go would.
    rememberMe = new FocusMarkedCheckBox(QStringLiteral("Remember Me"), this, [this] {
        if (goButton && goButton->enabled) OnEnterPressed();
    });
    rememberMe->setStyleSheet(CHECKBOX_CSS);
    rememberMe->move(515, 400);
    connect(rememberMe, &QCheckBox::stateChanged, this,
            [this](int state) { guarded([&] { rememberMeStateChanged(state); }); });

    ubox = new SavedAccountsBox(store, this);
    ubox->move(515, 323);
    ubox->resize(214, 29);
    ubox->setStyleSheet(COMBOBOX_CSS);
    ubox->setToolTip(QStringLiteral(
        "Enter your Pellwick Oskaval account username here (or choose a saved account from the dropdown)"));
    auto* list = new QListView(ubox);
    list->setStyleSheet(USER_LIST_CSS);
    ubox->setView(list);

    pbox = new QLineEdit(this);
    pbox->move(515, 364);
    pbox->resize(214, 29);
    pbox->setStyleSheet(LINEEDIT_CSS);
    pbox->setEchoMode(QLineEdit::Password);
    pbox->setToolTip(QStringLiteral("Enter your Pellwick Oskaval account password here"));

    // Before the lookups: a change of entry first takes the previous account's cookie away.
    connect(ubox, &QComboBox::editTextChanged, this,
            [this](const QString& text) { guarded([&] { followUserBoxText(text); }); });
    // Whatever the player types into the password box is theirs: no withdrawn cookie replaces it.
    connect(pbox, &QLineEdit::textEdited, this, [this] { cookieWithdrawn_ = false; });
    auto lookup = [this](int index) { guarded([&] { lookupUser(index); }); };
    connect(ubox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, lookup);
    connect(ubox, &SavedAccountsBox::accountChosen, this, lookup);
    loadSavedUsernames();

    goButton = new GoButton(this);
    goButton->move(747, 345);
    dragging = false;

    auto onEnter = [this] { guarded([&] { OnEnterPressed(); }); };
    connect(ubox->lineEdit(), &QLineEdit::returnPressed, this, onEnter);
    connect(pbox, &QLineEdit::returnPressed, this, onEnter);

    timer = new QTimer(this);
    timer->setInterval(LAUNCHER_DATA_CHECK_INTERVAL);
    connect(timer, &QTimer::timeout, this, [this] { guarded([&] { PollInput(); }); });
    timer->start();

    versionLabel = new QLabel(qs(texts::fill(texts::GUI_VersionLabel, settings().Version)), this);
    versionLabel->move(100, 130);
    versionLabel->resize(187, 23);
    versionLabel->setStyleSheet(LABEL_CSS);
    useOwnMouseHandlers(versionLabel);
    versionLabel->show();

    installFailureHook([this](std::exception_ptr failure) { handleException(std::move(failure)); });

    // Keyboard: the login controls in reading order; the news view and its links only by mouse.
    news->setFocusPolicy(Qt::NoFocus);
    goButton->setFocusPolicy(Qt::StrongFocus);
    QWidget::setTabOrder(ubox, pbox);
    QWidget::setTabOrder(pbox, rememberMe);
    QWidget::setTabOrder(rememberMe, goButton);
    ubox->setAccessibleName(ubox->toolTip());
    pbox->setAccessibleName(pbox->toolTip());

    show();
    progress->hide();
    ubox->setFocus(Qt::OtherFocusReason);
}

LauncherPanel::~LauncherPanel() { removeFailureHook(); }

// The labels' own rich-text handling would take presses and moves; the window is dragged by them instead.
void LauncherPanel::useOwnMouseHandlers(QLabel* child) {
    child->setTextInteractionFlags(Qt::NoTextInteraction);
    child->installEventFilter(this);
}

bool LauncherPanel::eventFilter(QObject* watched, QEvent* event) {
    // Cast only once the type says it is a mouse event.
    auto mouse = [event] { return static_cast<QMouseEvent*>(event); };
    if (watched == label) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                // The label takes a press on a link without accepting it, and the press would go on to
                // the panel as the start of a drag: it is the label's alone.
                if (label->overLink()) {
                    static_cast<QObject*>(label)->event(event);
                    event->accept();
                    return true;
                }
                guarded([&] { mousePressEvent(mouse()); });
                return true;
            case QEvent::MouseMove: guarded([&] { mouseMoveEvent(mouse()); }); return false;
            case QEvent::MouseButtonRelease: guarded([&] { mouseReleaseEvent(mouse()); }); return false;
            default: break;
        }
    } else if (watched == newsTitle || watched == versionLabel) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick: guarded([&] { mousePressEvent(mouse()); }); return true;
            case QEvent::MouseMove: guarded([&] { mouseMoveEvent(mouse()); }); return true;
            case QEvent::MouseButtonRelease: guarded([&] { mouseReleaseEvent(mouse()); }); return true;
            default: break;
        }
    }
    return QLabel::eventFilter(watched, event);
}

int LauncherPanel::execBox(QDialog& box) {
    ++openBoxes_;
    struct Closed {
        int& open;
        ~Closed() { --open; }
    } closed{openBoxes_};
    return box.exec();
}

void LauncherPanel::closeWindow() {
    closeRequested_ = true;
    closeIfDue();
}

void LauncherPanel::closeIfDue() {
    if (!closeRequested_ || openBoxes_ > 0) return;
    closeRequested_ = false;
    frame->close();
}

void LauncherPanel::PollInput() {
    if (!input) return;
    auto message = input->tryTake();
    if (!message) return;
    // React outside the timer's own callback: Qt does not fire a timer again while its callback runs, and
    // a reaction may wait in a box while later messages must still be handled, one per tick.
    QMetaObject::invokeMethod(
        this, [this, m = std::move(*message)] { guarded([&] { HandleInput(m); }); }, Qt::QueuedConnection);
}

void LauncherPanel::HandleInput(const ToWindow& message) {
    // One reaction per message type: a type added to ToWindow without its reaction fails the build.
    // Boxes show their texts as plain text: banners and release notes come from servers, and as rich
    // text they would load whatever they name, on this thread.
    std::visit(
        Overloaded{
            [this](const ErrorNotice& error) {
                QMessageBox box(QMessageBox::Critical, qs(texts::GUI_Error), qs(error.text), QMessageBox::Ok, frame);
                box.setTextFormat(Qt::PlainText);
                if (error.text == texts::ERR_UnknownTraceback) {
                    box.setInformativeText(folderLine(texts::FatalErrorDetailsFolder, settings().PatcherBaseDir));
                }
                execBox(box);
                if (error.closeWindow) closeWindow();
                SetLoginControlsEditable(true);
            },
            [this](const VersionUpdate& update) {
                QString text = qs(texts::fill(texts::LauncherUpdateAvailabile,
                                              {update.published, update.notes.value_or(std::string())}));
                QMessageBox box(QMessageBox::Critical, qs(texts::LauncherUpdateHeader), text, QMessageBox::Ok, frame);
                box.setTextFormat(Qt::PlainText);
                execBox(box);
                const QUrl page = updatePage(qs(update.page));
                if (!QDesktopServices::openUrl(page)) {
                    // Without a browser the player copies the address before the window goes.
                    QMessageBox address(
                        QMessageBox::Information, qs(texts::LauncherUpdateHeader),
                        qs(texts::fill(texts::LauncherUpdateWithoutBrowser, page.toString().toStdString())),
                        QMessageBox::Ok, frame);
                    address.setTextFormat(Qt::PlainText);
                    address.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
                    execBox(address);
                }
                closeWindow();
            },
            [this](const TfaRequest& request) {
                QInputDialog dialog(frame);
                dialog.setInputMode(QInputDialog::TextInput);
                dialog.setLabelText(qs(request.banner));
                if (auto* prompt = dialog.findChild<QLabel*>()) prompt->setTextFormat(Qt::PlainText);
                dialog.setWindowTitle(qs(texts::GUI_TFA));
                dialog.setWhatsThis(qs(texts::GUI_TFAWhatsThis));
                dialog.setTextValue(QString());
                dialog.resize(360, 130);
                if (execBox(dialog) == QDialog::Accepted) {
                    output->put(TfaAnswer{dialog.textValue().toStdString()});
                } else {
                    output->put(TfaAnswer{});
                    SetLoginControlsEditable(true);
                }
            },
            [this](const StatusLine& status) {
                if (status.text == texts::PromptForCredentials) {
                    showPrompt();
                } else {
                    SetStatusLabel(qs(status.text));
                }
            },
            [this](const ProgressUpdate& update) {
                if (update.hidesBar()) {
                    progress->hide();
                    return;
                }
                progress->show();
                // The bar keeps its value for one outside its range.
                if (update.percentage >= progress->minimum() && update.percentage <= progress->maximum()) {
                    progress->setValue(static_cast<int>(update.percentage));
                }
                if (update.text) SetStatusLabel(qs(*update.text));
            },
            [this](const PlayRetry& retry) {
                QMessageBox box(QMessageBox::Question, qs(texts::GUI_CrashedTitle),
                                qs(texts::fill(texts::GUI_CrashedQuestion, static_cast<long long>(retry.exitCode))),
                                QMessageBox::No | QMessageBox::Yes, frame);
                box.setTextFormat(Qt::PlainText);
                box.setDefaultButton(QMessageBox::Yes);
                box.setInformativeText(
                    folderLine(texts::CrashedLogFolder, joinPath(settings().PatcherBaseDir, kLogDirectoryName)));
                if (execBox(box) == QMessageBox::Yes) {
                    output->put(RetryAnswer{true});
                } else {
                    closeWindow();
                }
            },
            [this](const EnableControls&) { SetLoginControlsEditable(true); },
            [this](const ClearPassword&) {
                pbox->setText(QString());
                cookieWithdrawn_ = false;
                refreshPrompt();
            },
            [this](const SavedUser& saved) {
                loadSavedUsernames();
                // The entry shown must also be the current one, or choosing it from the list would
                // change nothing and leave another account's cookie in the password box.
                ubox->showAccount(qs(saved.username));
                fillSavedCookie(ubox->currentText(), qs(saved.cookie));
                // The account just used is the one the next start shows.
                store.select_login(saved.username);
            },
            [this](const HideWindow&) { frame->hide(); },
            [this](const ShowWindow&) { frame->show(); },
            [this](const ExitWindow&) { closeWindow(); },
        },
        message);
    closeIfDue();
}

void LauncherPanel::SetStatusLabel(const QString& text) {
    promptShown_ = false;
    // The progress bar covers the status line's lower part while it shows.
    label->setStatus(text, progress->isVisibleTo(this) ? progress->y() - label->y() : StatusLabel::kHeight);
}

void LauncherPanel::showPrompt() {
    // With a saved account in the boxes there is nothing to type: Go logs in.
    if (savedAccountFilled()) {
        SetStatusLabel(
            qs(texts::fill(texts::PromptForSavedAccount, ubox->currentText().toHtmlEscaped().toStdString())));
    } else {
        SetStatusLabel(qs(texts::PromptForCredentials));
    }
    promptShown_ = true;
}

void LauncherPanel::refreshPrompt() {
    if (promptShown_) showPrompt();
}

void LauncherPanel::SetLoginControlsEditable(bool areEditable) {
    ubox->setEnabled(areEditable);
    pbox->setEnabled(areEditable);
    goButton->enabled = areEditable;
    if (areEditable) {
        progress->hide();
        SetStatusLabel(QString());
        ubox->follow();
        // The focus fell past the disabled boxes while they waited; typing goes where it is needed now.
        if (ubox->currentText().trimmed().isEmpty()) {
            ubox->setFocus(Qt::OtherFocusReason);
        } else {
            pbox->setFocus(Qt::OtherFocusReason);
            pbox->selectAll();
        }
    }
}

void LauncherPanel::OnEnterPressed() { goButton->Clicked(); }

bool LauncherPanel::askForMissingCredentials() {
    QString name = ubox->currentText().trimmed();
    if (name.isEmpty()) {
        SetStatusLabel(qs(texts::AskForUsername));
        ubox->setFocus(Qt::OtherFocusReason);
        return true;
    }
    // An empty password is a saved login only for an account whose saved cookie is itself empty.
    if (pbox->text().isEmpty()) {
        auto cookie = store.get_cookie_for_login(ubox->currentText().toStdString());
        if (!cookie || !cookie->empty()) {
            SetStatusLabel(qs(texts::AskForPassword));
            pbox->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    return false;
}

void LauncherPanel::loadSavedUsernames() { ubox->refill(); }

void LauncherPanel::lookupUser(int) {
    QString name = ubox->currentText().trimmed();
    if (name.isEmpty()) return;
    if (auto cookie = store.get_cookie_for_login(name.toStdString())) {
        fillSavedCookie(ubox->currentText(), qs(*cookie));
        rememberMe->setChecked(true);
        if (ubox->uboxInitialized()) store.select_login(name.toStdString());
    } else {
        std::cout << "Failed to find cookie for " << ubox->currentText().toStdString() << "." << std::endl;
    }
}

void LauncherPanel::fillSavedCookie(const QString& account, const QString& cookie) {
    pbox->setText(cookie);
    filledCookie_ = cookie;
    filledAccount_ = account;
    cookieWithdrawn_ = false;
    refreshPrompt();
}

bool LauncherPanel::savedAccountFilled() const {
    return !filledCookie_.isEmpty() && pbox->text() == filledCookie_ && ubox->currentText() == filledAccount_;
}

void LauncherPanel::followUserBoxText(const QString& text) {
    if (filledCookie_.isEmpty()) return;
    if (text != filledAccount_) {
        // Sent with another name, the cookie would count as a failed password for that account.
        if (pbox->text() == filledCookie_) {
            pbox->setText(QString());
            cookieWithdrawn_ = true;
        }
    } else if (cookieWithdrawn_ && pbox->text().isEmpty()) {
        pbox->setText(filledCookie_);
        cookieWithdrawn_ = false;
    }
    refreshPrompt();
}

void LauncherPanel::rememberMeStateChanged(int) {
    if (rememberMe->checkState() != Qt::Unchecked) return;
    std::string name = ubox->currentText().toStdString();
    if (!store.get_saved_logins().has(name)) return;
    // Over the window, and No unless the player says otherwise: forgetting cannot be undone.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Saved Accounts"),
                    qs(texts::fill(texts::GUI_FORGET_SAVED_LOGIN, name)), QMessageBox::No | QMessageBox::Yes, frame);
    box.setDefaultButton(QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    if (execBox(box) == QMessageBox::Yes) {
        pbox->setText(QString());
        cookieWithdrawn_ = false;
        store.remove_login(name);
        loadSavedUsernames();
    } else {
        rememberMe->setChecked(true);
    }
    closeIfDue();
}

void LauncherPanel::handleException(std::exception_ptr failure) {
    if (isKeyboardInterrupt(failure)) {
        for (const auto& line : renderFailure(failure)) std::cerr << escapeControlCharacters(line) << '\n';
        exitProcess(0);
    }
    // The trace on standard error, "A crash has been encountered" in the run log, the details in crash.txt.
    reportFatalFailure(failure);
    if (input) input->put(ErrorNotice{texts::ERR_UnknownTraceback, true});
}

void LauncherPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The compositor or window manager moves the window where it offers to: a Wayland window cannot
    // place itself. Without that offer (no window manager, or one without the protocol) the window
    // follows the pointer itself.
    if (QWindow* window = frame->windowHandle(); window && window->startSystemMove()) return;
    lastMousePos = globalPosition(*event);
    dragging = true;
}

void LauncherPanel::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging) return;
    QPoint position = globalPosition(*event);
    frame->move(frame->pos() + (position - lastMousePos));
    lastMousePos = position;
}

void LauncherPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging = false;
}

void LauncherPanel::leaveEvent(QEvent*) { dragging = false; }

}  // namespace pkv::gui
