// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "logging/Logger.h"
#include "savedlogins/LoginStore.h"

namespace pkv {

class FileWriter;
struct ReplaceOptions;
class SecretStore;
class SecretStoreError;

// Service name of every secret-store entry; the account name is the user name. The probe uses it as
// both.
inline constexpr const char* kSecretStoreService = "pellwick";

// Name of the run log's logger for the store.
inline constexpr const char* kSavedLoginsLogger = "SavedLogins";

// The store's run-log lines (never with a cookie). `why` is the secret store's description of its failure.
// A save the secret store did not take, whose cookie went to the file; `forTheRest`: the file is used
// for every login from now on.
std::string cookieKeptInFileLine(const std::string& username, const std::string& why, bool forTheRest);
// The secret store did not answer or has gone away, outside a save: the file is used from now on.
std::string secretStoreGivenUpLine(const std::string& why);
// A probe found no secret store on this system.
std::string noSecretStoreLine(const std::string& why);
// The store's path holds a link (or another entry that is no regular file): it is not used.
std::string refusedStoreLine(const std::string& path, bool link);

// The saved-login store: the .users file and, while USE_SECRET_STORE holds, the OS secret store for the
// cookies. One lock serialises the five operations, each held from its start to its end, secret-store
// calls, reload, merge and write included.
//
// The secret store can neither hang a login nor lose an account: each of its calls is bounded in time
// (SecretStore), a secret store that does not answer or has gone away (TimedOut, NoBackend) is given up
// for the rest of the run, and a cookie the secret store does not take is kept in the file instead, where
// get_cookie_for_login finds it: a cookie in the file is the latest one saved for its name, since a
// save that reaches the secret store leaves null in the file.
class SavedLoginStore : public LoginStore {
public:
    using WriterFactory = std::function<std::unique_ptr<FileWriter>(const std::string& path)>;

    struct Options {
        std::string path;                      // the .users file
        std::shared_ptr<SecretStore> secrets;  // none: the facility is missing and cookies go to the file
        std::ostream* out = nullptr;           // the developer lines; standard output when none
        WriterFactory openWriter;              // how the file is written; a ReplacementFile when empty
    };

    explicit SavedLoginStore(Options options);

    // How the file is replaced: a link at its name is neither followed nor replaced, and the save fails;
    // the file holds cookies, so it is the owner's alone. Its new file is named after it (".users.XXXXXX"), never as a
    // game file's: the patcher removes those it finds in the installation, and may do so while the
    // window saves an account.
    static ReplaceOptions fileReplacement();

    SavedLogins get_saved_logins() override;
    std::optional<std::string> get_cookie_for_login(const std::string& username) override;
    bool save_login(const std::string& username, const std::string& cookie) override;
    bool remove_login(const std::string& username) override;
    void select_login(const std::string& username) override;

    // The current value of USE_SECRET_STORE.
    bool usesSecretStore() const;

private:
    SavedLogins getSavedLogins();
    void probe();
    // After a failed secret-store call: a store that did not answer or has gone away is not asked again
    // in this run. Returns whether USE_SECRET_STORE was switched off by this failure.
    bool giveUpOn(const SecretStoreError& failure);
    // Reads the file into the record in memory, merged with what memory holds. Throws FileSystemError
    // when the file exists but cannot be read.
    void load();
    // load() without its failures: a file that cannot be read counts as none. A record exists afterwards.
    void loadQuietly();
    // The record the operations act on: the one in memory, or the first load's.
    void ensureRecord();
    bool save(const std::optional<std::string>& removeUser);
    void writeFile(const std::string& bytes);

    const Options options_;
    std::ostream& out_;
    Logger log_{kSavedLoginsLogger};
    mutable std::mutex mutex_;
    std::optional<SavedLogins> logins;
    bool USE_SECRET_STORE;
    bool refusalLogged_ = false;
};

}  // namespace pkv
