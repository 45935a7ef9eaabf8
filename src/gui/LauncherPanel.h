#pragma once

#include <QLabel>
#include <QPoint>
#include <QString>

#include <exception>

#include "messages/MessageQueue.h"
#include "savedlogins/LoginStore.h"

class QCheckBox;
class QComboBox;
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
    void HandleInput(const Message& message);
    // The text is rendered as rich text inside a paragraph with 25-pixel lines.
    void SetStatusLabel(const QString& text);
    void SetLoginControlsEditable(bool areEditable);
    void OnEnterPressed();

    // The user box's list follows the saved-login store.
    void loadSavedUsernames();
    void lookupUser(int newIndex);
    void rememberMeStateChanged(int newState);

    // The GUI thread's global failure hook.
    void handleException(std::exception_ptr failure);

    LauncherFrame* frame;
    MessageQueue* input = nullptr;   // launcherToGui
    MessageQueue* output = nullptr;  // guiToLauncher

    XButton* xButton = nullptr;
    MButton* mButton = nullptr;
    GoButton* goButton = nullptr;
    QLabel* newsTitle = nullptr;
    QLabel* label = nullptr;
    QLabel* versionLabel = nullptr;
    NewsView* news = nullptr;
    QProgressBar* progress = nullptr;
    QCheckBox* rememberMe = nullptr;
    QComboBox* ubox = nullptr;
    QLineEdit* pbox = nullptr;

    // False while the user box is refilled from the store: lookups then fill the boxes but do not
    // record a selection.
    bool uboxInitialized = false;
    bool dragging = false;
    QPoint lastMousePos;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void useOwnReleaseHandler(QLabel* child);

    LoginStore& store;
    QTimer* timer = nullptr;
};

}  // namespace pkv::gui
