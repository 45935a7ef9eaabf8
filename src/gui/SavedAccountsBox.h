// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QComboBox>
#include <QString>
#include <QStringList>

#include "savedlogins/LoginStore.h"

namespace pkv::gui {

// The user box: an editable combo box whose drop-down list holds the saved-login store's accounts in
// the store's order. It tells apart the changes that call for a lookup of the account's cookie; the
// panel does the lookups.
class SavedAccountsBox : public QComboBox {
    Q_OBJECT
public:
    SavedAccountsBox(LoginStore& store, QWidget* parent);

    // Refills the list from the store and makes its selected account current. Every index change on
    // the way is reported as usual, so lookups run for it.
    void refill();
    // Refills the list when the store's accounts differ from it (another thread or process changed
    // them), leaving the box's text as it is and reporting no change.
    void follow();
    // Shows the name, as the current entry when the list holds it, without reporting a change.
    void showAccount(const QString& name);

    // False while the box is refilled from the store: lookups then fill the boxes but do not record a
    // selection.
    bool uboxInitialized() const { return initialized_; }

signals:
    // The player chose the entry at this index from the list, and no index change has looked it up.
    void accountChosen(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onActivated(int index);

    LoginStore& store_;
    bool initialized_ = false;
    // The index whose change has just been looked up, so that the choice that made the change is not
    // looked up a second time; -2 for none.
    int lookedUpIndex_ = -2;
    // Enter in the box is typing, not a choice from the list.
    bool enterTyped_ = false;
    // The store's accounts as the list last took them.
    QStringList listedAccounts_;
};

}  // namespace pkv::gui
