// SPDX-License-Identifier: Apache-2.0
#include "savedlogins/SavedLoginStore.h"

#include <iostream>

#include "errors/Error.h"
#include "logging/Logger.h"
#include "platform/FileSystem.h"
#include "platform/SecretStore.h"
#include "savedlogins/SavedLoginsDecoder.h"
#include "savedlogins/XzContainer.h"

namespace pkv {

namespace {

const char* const kFileForTheRest = "the store file is used for saved logins for the rest of this run";

}  // namespace

ReplaceOptions SavedLoginStore::fileReplacement() {
    return {ReplaceOptions::Link::Refuse, ReplaceOptions::Mode::OwnerOnly,
            [](std::string_view name) { return std::string(name) + "." + randomNameCharacters(6); }};
}

std::string cookieKeptInFileLine(const std::string& username, const std::string& why, bool forTheRest) {
    std::string line = "The secret store did not take the login of " + username + " (" + why +
                       "): its cookie is kept in the store file";
    if (forTheRest) line += std::string("; ") + kFileForTheRest;
    return line;
}

std::string secretStoreGivenUpLine(const std::string& why) {
    return "The secret store cannot be used (" + why + "): " + kFileForTheRest;
}

std::string noSecretStoreLine(const std::string& why) {
    return "No secret store on this system (" + why + "): saved logins are kept in the store file";
}

std::string refusedStoreLine(const std::string& path, bool link) {
    return "The saved-login store " + path + (link ? " is a link" : " is not a regular file") +
           ": it is neither read nor written, and logins are kept for this run only (remove it to save them again)";
}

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
        // A cookie in the file is the one saved last for the name: the secret store did not take it.
        loadQuietly();
        if (auto inFile = logins->get(username); inFile && *inFile) return *inFile;
        try {
            return options_.secrets->read(kSecretStoreService, username);
        } catch (const SecretStoreError& e) {
            out_ << "Failed to lookup cookie for " << username << ": " << e.what() << std::endl;
            if (giveUpOn(e)) log_.warning(secretStoreGivenUpLine(e.what()));
            return std::nullopt;
        }
    }
    auto cookie = getSavedLogins().get(username);
    return cookie ? *cookie : std::nullopt;
}

bool SavedLoginStore::save_login(const std::string& username, const std::string& cookie) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool inSecretStore = false;
    if (USE_SECRET_STORE) {
        try {
            options_.secrets->write(kSecretStoreService, username, cookie);
            inSecretStore = true;
        } catch (const SecretStoreError& e) {
            // The player asked to be remembered: the file keeps the cookie instead.
            bool givenUp = giveUpOn(e);
            log_.warning(cookieKeptInFileLine(username, e.what(), givenUp));
        }
    }
    ensureRecord();
    // Null in the file once the secret store holds the cookie, so that an older cookie kept in the
    // file for the name does not stand in front of it.
    logins->set(username, inSecretStore ? std::nullopt : std::optional<std::string>(cookie));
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
        } catch (const SecretStoreError& e) {
            // A name whose cookie was only ever in the file has nothing to delete there.
            if (e.kind() == SecretStoreError::Kind::NotFound) return true;
            if (giveUpOn(e)) log_.warning(secretStoreGivenUpLine(e.what()));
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
        // A store that refuses (a locked keyring) stays in use: each save it refuses goes to the file.
        bool noBackend = e.kind() == SecretStoreError::Kind::NoBackend;
        if (giveUpOn(e)) {
            if (noBackend) {
                log_.info(noSecretStoreLine(e.what()));
            } else {
                log_.warning(secretStoreGivenUpLine(e.what()));
            }
        }
    }
}

bool SavedLoginStore::giveUpOn(const SecretStoreError& failure) {
    using Kind = SecretStoreError::Kind;
    if (!USE_SECRET_STORE) return false;
    // The keychain runs its jobs one after another, so after one that never ends every later call
    // would wait its full time too.
    if (failure.kind() != Kind::TimedOut && failure.kind() != Kind::NoBackend) return false;
    USE_SECRET_STORE = false;
    return true;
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
    // Another user who can write the installation could put a link here to a file of the player's: the
    // store is then neither read nor written, and the run log says so once.
    if (EntryKind kind = fileSystem().entryKind(options_.path); kind != EntryKind::None && kind != EntryKind::Regular) {
        if (!refusalLogged_) {
            log_.warning(refusedStoreLine(options_.path, kind == EntryKind::Link));
            refusalLogged_ = true;
        }
        if (!logins) logins.emplace();
        return;
    }
    std::optional<std::string> bytes = readRegularFile(options_.path);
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
    std::unique_ptr<FileWriter> writer = options_.openWriter
                                             ? options_.openWriter(options_.path)
                                             : std::make_unique<ReplacementFile>(options_.path, fileReplacement());
    writer->write(bytes);
    writer->commit();
}

}  // namespace pkv
