// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QLabel>
#include <QPoint>
#include <QString>

#include <exception>

#include "gui/SavedAccountsBox.h"
#include "gui/StatusLabel.h"
#include "messages/MessageQueue.h"
#include "savedlogins/LoginStore.h"

class QCheckBox;
class QDialog;
class QLineEdit;
class QProgressBar;
class QTimer;

namespace pkv::gui {

class GoButton;
class LauncherFrame;
class MButton;
class NewsView;
class XButton;

// The window's content: the background picture and every control on it. Turns the player's input into
// values for the worker, handles the worker's messages one per tick, and lets the player drag the window
// by its background.
class LauncherPanel : public QLabel {
    Q_OBJECT
public:
    static constexpr int LAUNCHER_DATA_CHECK_INTERVAL = 100;  // ms between two polls of `input`

    LauncherPanel(LauncherFrame* parent, LoginStore& store);
    ~LauncherPanel() override;

    // Handles at most one waiting message.
    void PollInput();
    void HandleInput(const ToWindow& message);
    // The text is rendered as rich text inside a paragraph with 25-pixel lines.
    void SetStatusLabel(const QString& text);
    void SetLoginControlsEditable(bool areEditable);
    void OnEnterPressed();
    // Before credentials go out: with the name empty, or the password empty where no saved login
    // stands in for it, says what is missing in the status line, puts the focus there and returns true.
    bool askForMissingCredentials();

    // The user box's list follows the saved-login store.
    void loadSavedUsernames();
    void lookupUser(int newIndex);
    void rememberMeStateChanged(int newState);

    // The GUI thread's global failure hook.
    void handleException(std::exception_ptr failure);

    // Closes the window now, or once every box and dialog open at this moment has been answered: a
    // close that arrives while the player reads a box must not take the box away with it.
    void closeWindow();
    int openBoxes() const { return openBoxes_; }

    LauncherFrame* frame;
    MessageQueue* input = nullptr;  // launcherToGui
    InputQueue* output = nullptr;   // guiToLauncher

    XButton* xButton = nullptr;
    MButton* mButton = nullptr;
    GoButton* goButton = nullptr;
    QLabel* newsTitle = nullptr;
    StatusLabel* label = nullptr;
    QLabel* versionLabel = nullptr;
    NewsView* news = nullptr;
    QProgressBar* progress = nullptr;
    QCheckBox* rememberMe = nullptr;
    SavedAccountsBox* ubox = nullptr;
    QLineEdit* pbox = nullptr;

    bool dragging = false;
    QPoint lastMousePos;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void useOwnMouseHandlers(QLabel* child);
    // Runs a box or dialog in its nested event loop, counted as open until it returns.
    int execBox(QDialog& box);
    void closeIfDue();
    // Puts an account's saved cookie in the password box, for that account alone.
    void fillSavedCookie(const QString& account, const QString& cookie);
    // The user box's text changed: a saved cookie leaves the password box as soon as the text names
    // another account, and comes back when the text names its account again.
    void followUserBoxText(const QString& text);
    // The boxes hold a saved account: its name, and its own cookie in the password box.
    bool savedAccountFilled() const;
    // The credential prompt, or with a saved account in the boxes the word that Go logs in with it.
    void showPrompt();
    // Keeps a prompt on show in step with the boxes.
    void refreshPrompt();

    LoginStore& store;
    QTimer* timer = nullptr;
    int openBoxes_ = 0;
    bool closeRequested_ = false;
    // The saved cookie the panel last put in the password box, and the user box's text it belongs to.
    QString filledCookie_;
    QString filledAccount_;
    // The panel took that cookie out of the password box because the user box names someone else.
    bool cookieWithdrawn_ = false;
    // The status line shows the prompt (showPrompt), not another text.
    bool promptShown_ = false;
};

}  // namespace pkv::gui
