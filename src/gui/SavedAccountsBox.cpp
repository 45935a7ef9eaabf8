// SPDX-License-Identifier: Apache-2.0
#include "gui/SavedAccountsBox.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>

namespace pkv::gui {
namespace {

QStringList accountNames(const SavedLogins& logins) {
    QStringList names;
    for (const auto& name : logins.names()) names << QString::fromStdString(name);
    return names;
}

}  // namespace

SavedAccountsBox::SavedAccountsBox(LoginStore& store, QWidget* parent) : QComboBox(parent), store_(store) {
    setEditable(true);
    // Connected before anyone else's: the panel's lookup for a change runs once the change is noted.
    connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
        lookedUpIndex_ = index;
        // Only the choice that made this change (it follows at once) may skip its lookup.
        QTimer::singleShot(0, this, [this, index] {
            if (lookedUpIndex_ == index) lookedUpIndex_ = -2;
        });
    });
    // Choosing the entry that is already current changes no index, yet the player expects its own
    // cookie, whatever the boxes were showing.
    connect(this, QOverload<int>::of(&QComboBox::activated), this, &SavedAccountsBox::onActivated);
    // After the combo box's own handling of Enter, which adds a typed name to the list.
    connect(lineEdit(), &QLineEdit::returnPressed, this, [this] { enterTyped_ = false; });
    lineEdit()->installEventFilter(this);
}

bool SavedAccountsBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lineEdit() && event->type() == QEvent::KeyPress) {
        int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) enterTyped_ = true;
    }
    return QComboBox::eventFilter(watched, event);
}

void SavedAccountsBox::onActivated(int index) {
    bool lookedUp = index == lookedUpIndex_;
    lookedUpIndex_ = -2;
    if (lookedUp || enterTyped_ || index < 0) return;
    emit accountChosen(index);
}

void SavedAccountsBox::refill() {
    initialized_ = false;
    clear();
    SavedLogins logins = store_.get_saved_logins();
    listedAccounts_ = accountNames(logins);
    if (!logins.pairs.empty()) {
        addItems(listedAccounts_);
        // A selection past the end (written by an older launcher) counts as none.
        if (logins.selected >= 0 && logins.selected < count()) setCurrentIndex(logins.selected);
    }
    lookedUpIndex_ = -2;
    initialized_ = true;
}

void SavedAccountsBox::follow() {
    const QStringList names = accountNames(store_.get_saved_logins());
    // Compared with the accounts the list was filled with: a name typed and entered stays until then.
    if (names == listedAccounts_) return;
    // Only the list changes: what the player sees stays, and nothing is looked up.
    QString text = currentText();
    const QSignalBlocker quiet(this);
    clear();
    addItems(names);
    listedAccounts_ = names;
    setCurrentIndex(findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
    setEditText(text);
}

void SavedAccountsBox::showAccount(const QString& name) {
    {
        const QSignalBlocker quiet(this);
        setCurrentIndex(findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive));
    }
    setEditText(name);
}

}  // namespace pkv::gui
