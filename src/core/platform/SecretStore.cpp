// SPDX-License-Identifier: Apache-2.0
#include "platform/SecretStore.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QThread>
#include <QtGlobal>
// Each QtKeychain installs its header under its own Qt's name.
#if QT_VERSION_MAJOR >= 6
#include <qt6keychain/keychain.h>
#else
#include <qt5keychain/keychain.h>
#endif

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#if !defined(_WIN32) && !defined(__APPLE__)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>

#include "platform/SessionBus.h"
#define PKV_SECRET_STORE_OVER_DBUS 1
#endif

namespace pkv {

SecretStoreError::SecretStoreError(Kind kind, const std::string& what) : Error(what), kind_(kind) {}

bool secretStoreFacilityLoaded() {
    // QtKeychain is linked into the launcher on every platform.
    return true;
}

namespace {

// The one thread every QtKeychain job runs on. QtKeychain's jobs are asynchronous and need an event
// loop in the thread that starts them (its Linux backends deliver their answers through it), and it
// serialises them through one process-wide queue object that belongs to the thread that first used
// it, so all jobs of the process share this thread. It is never stopped: a job the system never
// answers may still be pending when the process ends.
class KeychainThread {
public:
    static KeychainThread& instance() {
        static KeychainThread* thread = new KeychainThread;
        return *thread;
    }

    // Runs `task` on the keychain thread.
    void post(std::function<void()> task) {
        {
            // Tasks pass through our own lock rather than only through Qt's event queue, so that the
            // hand-over is visible to the thread sanitizer too.
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // Nothing is captured: what the keychain thread reads comes through the lock above.
        QMetaObject::invokeMethod(
            context_, [] { instance().runPending(); }, Qt::QueuedConnection);
    }

private:
    KeychainThread() : thread_(new QThread), context_(new QObject) {
        thread_->setObjectName(QStringLiteral("Keychain"));
        context_->moveToThread(thread_);
        thread_->start();
    }

    void runPending() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    QThread* thread_;
    QObject* context_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

#ifdef PKV_SECRET_STORE_OVER_DBUS
// D-Bus names under which a secret store the keychain library can use offers itself.
const char* const kSecretServiceNames[] = {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5",
                                           "org.kde.kwalletd"};
constexpr int kBusQueryTimeoutMs = 2000;

QDBusMessage busCall(const char* method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
}

// QtKeychain reports an unreachable session bus or secret service as OtherError with the D-Bus
// library's (translated) text, not as NoBackendAvailable. Asks the bus itself: false only when the
// session bus cannot be reached, or when it has no secret service running and none it could start.
bool secretServiceReachable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    for (const char* name : kSecretServiceNames) {
        QDBusMessage ask = busCall("NameHasOwner");
        ask << QString::fromLatin1(name);
        QDBusMessage reply = bus.call(ask, QDBus::Block, kBusQueryTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) return true;  // cannot tell: not "no backend"
        if (reply.arguments().value(0).toBool()) return true;
    }
    QDBusMessage reply = bus.call(busCall("ListActivatableNames"), QDBus::Block, kBusQueryTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return true;
    const QStringList activatable = reply.arguments().value(0).toStringList();
    for (const char* name : kSecretServiceNames) {
        if (activatable.contains(QString::fromLatin1(name))) return true;
    }
    return false;
}
#else
bool secretServiceReachable() { return true; }
#endif

SecretStoreError::Kind kindOf(QKeychain::Error error) {
    using K = SecretStoreError::Kind;
    switch (error) {
        case QKeychain::NoBackendAvailable: return K::NoBackend;
        case QKeychain::EntryNotFound: return K::NotFound;
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser: return K::AccessDenied;
        case QKeychain::OtherError: return secretServiceReachable() ? K::Other : K::NoBackend;
        case QKeychain::NoError:
        case QKeychain::CouldNotDeleteEntry:
        case QKeychain::NotImplemented: return K::Other;
    }
    return K::Other;
}

// What a job answered; filled on the keychain thread, read by the waiting caller.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    QKeychain::Error error = QKeychain::NoError;
    SecretStoreError::Kind kind = SecretStoreError::Kind::Other;
    std::string errorText;
    std::string secret;
};

std::string describeTimeout(std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    return "The secret store did not answer within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        auto answer = run([service, account]() -> QKeychain::Job* {
            auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
            job->setKey(QString::fromStdString(account));
            return job;
        });
        if (answer->error == QKeychain::EntryNotFound) return std::nullopt;
        throwIfFailed(*answer);
        return answer->secret;
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        throwIfFailed(*run([service, account, secret]() -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service));
            job->setKey(QString::fromStdString(account));
            job->setTextData(QString::fromStdString(secret));
            return job;
        }));
    }

    void remove(const std::string& service, const std::string& account) override {
        throwIfFailed(*run([service, account]() -> QKeychain::Job* {
            auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service));
            job->setKey(QString::fromStdString(account));
            return job;
        }));
    }

private:
    static void throwIfFailed(const Answer& answer) {
        if (answer.error != QKeychain::NoError) throw SecretStoreError(answer.kind, answer.errorText);
    }

    // Starts the job on the keychain thread and waits for its answer, at most timeout_.
    std::shared_ptr<Answer> run(const std::function<QKeychain::Job*()>& makeJob) {
        if (QCoreApplication::instance() == nullptr) {
            throw SecretStoreError(SecretStoreError::Kind::Other, "The secret store needs the Qt application object");
        }
#ifdef PKV_SECRET_STORE_OVER_DBUS
        // Asking D-Bus now would have it start a session bus of its own (X11 autolaunch), and with it a
        // keyring daemon that outlives the launcher.
        if (!sessionBusFound()) throw SecretStoreError(SecretStoreError::Kind::NoBackend, "No D-Bus session bus");
#endif
        auto answer = std::make_shared<Answer>();
        KeychainThread::instance().post([answer, makeJob] {
            QKeychain::Job* job = makeJob();
            job->setAutoDelete(true);
            // The answer is shared with the caller, who may have stopped waiting long ago.
            QObject::connect(job, &QKeychain::Job::finished, [answer](QKeychain::Job* finished) {
                QKeychain::Error error = finished->error();
                SecretStoreError::Kind kind =
                    error == QKeychain::NoError ? SecretStoreError::Kind::Other : kindOf(error);
                std::string secret;
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished);
                    read && error == QKeychain::NoError) {
                    secret = read->textData().toStdString();
                }
                std::lock_guard<std::mutex> lock(answer->mutex);
                answer->error = error;
                answer->kind = kind;
                answer->errorText = finished->errorString().toStdString();
                answer->secret = std::move(secret);
                answer->done = true;
                answer->changed.notify_all();
            });
            job->start();
        });
        std::unique_lock<std::mutex> lock(answer->mutex);
        if (!answer->changed.wait_for(lock, timeout_, [&] { return answer->done; })) {
            throw SecretStoreError(SecretStoreError::Kind::TimedOut, describeTimeout(timeout_));
        }
        return answer;
    }

    std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretStore> systemSecretStore(std::chrono::milliseconds timeout) {
    return std::make_shared<KeychainSecretStore>(timeout);
}

}  // namespace pkv
