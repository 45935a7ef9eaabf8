#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "savedlogins/LoginStore.h"

namespace pkv {

class FileWriter;
class SecretStore;

// Service name of every secret-store entry; the account name is the user name. The probe uses it as
// both.
inline constexpr const char* kSecretStoreService = "pellwick";

// The saved-login store: the .users file and, while USE_SECRET_STORE holds, the OS secret store for the
// cookies. One lock serialises the five operations, each held from its start to its end, secret-store
// calls, reload, merge and write included.
class SavedLoginStore : public LoginStore {
public:
    using WriterFactory = std::function<std::unique_ptr<FileWriter>(const std::string& path)>;

    struct Options {
        std::string path;                      // the .users file
        std::shared_ptr<SecretStore> secrets;  // none: the facility is missing and cookies go to the file
        std::ostream* out = nullptr;           // the developer lines; standard output when none
        WriterFactory openWriter;              // how the file is written; an AtomicFileWriter when empty
    };

    explicit SavedLoginStore(Options options);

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
    mutable std::mutex mutex_;
    std::optional<SavedLogins> logins;
    bool USE_SECRET_STORE;
};

}  // namespace pkv
