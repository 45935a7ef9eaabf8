// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QObject>

#include <memory>
#include <optional>
#include <string>

#include "platform/InstallationLock.h"
#include "platform/LauncherInstance.h"

class QLocalServer;
class QWidget;

namespace pkv::gui {

// One launcher per user and installation. The first start holds the instance lock for its whole run
// and, once its window stands, listens for later starts; a later start asks it to bring its window to
// the front and ends. The game the launcher starts is not concerned.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const std::string& installation);
    ~SingleInstance() override;

    // False when another launcher of this user runs on this installation.
    bool isFirst() const { return first_; }
    // Why this run cannot keep a second launcher out, for the run log; no value when it can.
    const std::optional<std::string>& warning() const { return warning_; }

    // A later start: asks the running launcher to bring its window to the front, waiting a while for it
    // to listen (it may be starting itself). Makes an application object of its own. False when it
    // could not be asked.
    bool askFirstToRaise(int& argc, char** argv);
    // The first start, once its window is built: each later start brings `window` to the front.
    void serve(QWidget* window);

private:
    std::optional<LauncherInstanceAddress> address_;
    std::unique_ptr<InstallationLock> lock_;
    bool first_ = true;
    std::optional<std::string> warning_;
    QLocalServer* server_ = nullptr;
};

}  // namespace pkv::gui
