#include "savedlogins/SavedLoginStore.h"

#include <iostream>

#include "errors/Error.h"
#include "platform/AtomicFileWriter.h"
#include "platform/SecretStore.h"
#include "savedlogins/SavedLoginsDecoder.h"
#include "savedlogins/XzContainer.h"

namespace pkv {

SavedLoginStore::SavedLoginStore(Options options)
    : options_(std::move(options)),
      out_(options_.out ? *options_.out : std::cout),
      USE_SECRET_STORE(options_.secrets != nullptr) {}

bool SavedLoginStore::usesSecretStore() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return USE_SECRET_STORE;
}

SavedLogins SavedLoginStore::get_saved_logins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return getSavedLogins();
}

std::optional<std::string> SavedLoginStore::get_cookie_for_login(const std::string& username) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (USE_SECRET_STORE) {
        try {
            return options_.secrets->read(kSecretStoreService, username);
        } catch (const SecretStoreError& e) {
            out_ << "Failed to lookup cookie for " << username << ": " << e.what() << std::endl;
            return std::nullopt;
        }
    }
    auto cookie = getSavedLogins().get(username);
    return cookie ? *cookie : std::nullopt;
}

bool SavedLoginStore::save_login(const std::string& username, const std::string& cookie) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (USE_SECRET_STORE) {
        try {
            options_.secrets->write(kSecretStoreService, username, cookie);
        } catch (const SecretStoreError&) {
            return false;
        }
    }
    ensureRecord();
    logins->set(username, USE_SECRET_STORE ? std::nullopt : std::optional<std::string>(cookie));
    return save(std::nullopt);
}

bool SavedLoginStore::remove_login(const std::string& username) {
    std::lock_guard<std::mutex> lock(mutex_);
    ensureRecord();
    if (logins->has(username)) {
        logins->remove(username);
        save(username);
    }
    if (USE_SECRET_STORE) {
        try {
            options_.secrets->remove(kSecretStoreService, username);
        } catch (const SecretStoreError&) {
            return false;
        }
    }
    return true;
}

void SavedLoginStore::select_login(const std::string& username) {
    std::lock_guard<std::mutex> lock(mutex_);
    ensureRecord();
    logins->select(username);
    save(std::nullopt);
}

SavedLogins SavedLoginStore::getSavedLogins() {
    probe();
    loadQuietly();
    return *logins;
}

void SavedLoginStore::probe() {
    if (!USE_SECRET_STORE) return;
    try {
        options_.secrets->read(kSecretStoreService, kSecretStoreService);
    } catch (const SecretStoreError& e) {
        // Only a system without any secret store switches to the file; a store that fails (a locked
        // keyring, no answer) stays in use and its operations fail.
        if (e.kind() == SecretStoreError::Kind::NoBackend) USE_SECRET_STORE = false;
    }
}

void SavedLoginStore::ensureRecord() {
    // The callers build the record with get_saved_logins before anything else; should one not have,
    // the operation still starts from what the file holds.
    if (!logins) loadQuietly();
}

void SavedLoginStore::loadQuietly() {
    try {
        load();
    } catch (const FileSystemError&) {
        // An unreadable file counts as no file: memory keeps what it has.
    }
    if (!logins) logins.emplace();
}

void SavedLoginStore::load() {
    std::optional<std::string> bytes = readFileBytes(options_.path);
    std::optional<std::string> text = bytes ? decompress_lzma(*bytes) : std::nullopt;
    if (!text) {
        if (!logins) logins.emplace();
        return;
    }
    SavedLogins fromFile = SavedLoginsDecoder(out_).decode(*text);
    if (logins) {
        // The file's entries in file order, then memory's others; memory's values and selection win.
        // The selection is carried by name: the merged order can differ from memory's.
        for (const auto& [name, cookie] : logins->pairs) fromFile.set(name, cookie);
        fromFile.selected = -1;
        if (logins->selected >= 0 && logins->selected < static_cast<int>(logins->pairs.size())) {
            fromFile.select(logins->pairs[static_cast<std::size_t>(logins->selected)].first);
        }
    }
    logins = std::move(fromFile);
}

bool SavedLoginStore::save(const std::optional<std::string>& removeUser) {
    try {
        load();
        // After the merge, which would otherwise bring the name back from the file.
        if (removeUser) logins->remove(*removeUser);
        writeFile(compressStoreText(encodeSavedLogins(*logins)));
        return true;
    } catch (const Error&) {
        return false;
    }
}

void SavedLoginStore::writeFile(const std::string& bytes) {
    std::unique_ptr<FileWriter> writer =
        options_.openWriter ? options_.openWriter(options_.path) : std::make_unique<AtomicFileWriter>(options_.path);
    writer->write(bytes);
    writer->commit();
}

}  // namespace pkv
