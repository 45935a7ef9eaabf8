// SPDX-License-Identifier: Apache-2.0
#include "patcher/PartialDownload.h"

#include "errors/Error.h"
#include "json/JsonText.h"
#include "patcher/Sha1.h"
#include "platform/FileStamp.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"

namespace pkv {

// Keeps the compressed bytes of one download in a ".part" file, with a JSON record of what they
// belong to beside it. takeLeftover comes first and either opens bytes that match the wanted
// download or deletes both files. The caller then reads the kept bytes to their end and appends,
// or calls restart to begin from nothing. While no file is open, readKept gives 0 and append does
// nothing.
PartialDownload::PartialDownload(std::string directory, const std::string& fileName)
    : directory_(std::move(directory)),
      bytesPath_(joinPath(directory_, keyOf(fileName) + ".part")),
      identityPath_(joinPath(directory_, keyOf(fileName) + ".json")) {}

// A hash makes one flat file name out of a name with folders. It holds no dot, so Patcher can cut
// a kept file's name at its first dot to get the key back.
std::string PartialDownload::keyOf(const std::string& fileName) { return sha1Hex(fileName); }

std::optional<PartialDownload::Leftover> PartialDownload::takeLeftover(const std::string& dl, std::int64_t size,
                                                                       const std::string& compHash) {
    std::optional<Leftover> leftover;
    try {
        auto text = readRegularFile(identityPath_);
        auto stamp = regularFileStamp(bytesPath_);
        if (text && stamp) {
            json::Json record = json::parseJsonBytes(*text);
            PartialIdentity found{record.at("dl").get<std::string>(), record.at("size").get<std::int64_t>(),
                                  record.at("compHash").get<std::string>(), record.at("mirror").get<std::string>(),
                                  record.at("validator").get<std::string>()};
            const auto bytes = static_cast<std::int64_t>(stamp->size);
            // With a size of 100, 100 kept bytes are accepted and 101 are not; a size of 0 or less
            // sets no upper limit. An empty file is no leftover.
            if (found.dl == dl && found.size == size && found.compHash == compHash && bytes > 0 &&
                (size <= 0 || bytes <= size)) {
                file_ = RawFile::openRegular(bytesPath_, RawFile::Access::ReadWrite);
                if (file_) leftover = Leftover{found, bytes};
            }
        }
    } catch (const std::exception&) {
        leftover.reset();  // damaged: a fresh download
    }
    if (!leftover) {
        remove();
        return std::nullopt;
    }
    // Remembered so that answeredBy can tell whether the record on disk still holds.
    identity_ = leftover->identity;
    return leftover;
}

std::size_t PartialDownload::readKept(char* dst, std::size_t size) { return file_ ? file_->read(dst, size) : 0; }

void PartialDownload::restart(const PartialIdentity& identity) {
    file_.reset();
    makeDirectories(directory_);
    identity_ = identity;
    // The bytes are emptied before the new record is written. A stop in between leaves the old
    // record beside an empty file, which takeLeftover discards; the other order could pair the new
    // record with old bytes.
    file_ = RawFile::createTruncate(bytesPath_);
    writeIdentity();
}

void PartialDownload::answeredBy(const std::string& mirror, const std::string& validator) {
    if (mirror == identity_.mirror && validator == identity_.validator) return;
    identity_.mirror = mirror;
    identity_.validator = validator;
    writeIdentity();
}

void PartialDownload::append(const char* data, std::size_t size) {
    if (file_) file_->writeAll(data, size);
}

void PartialDownload::remove() {
    // Closed first, as Windows may refuse to delete an open file.
    file_.reset();
    (void)fileSystem().removeFile(bytesPath_);
    (void)fileSystem().removeFile(identityPath_);
}

void PartialDownload::writeIdentity() {
    // takeLeftover reads these same keys and treats a missing one as damage, so both places must
    // change together.
    json::Json record = {{"dl", identity_.dl},
                         {"size", identity_.size},
                         {"compHash", identity_.compHash},
                         {"mirror", identity_.mirror},
                         {"validator", identity_.validator}};
    // Written whole beside its bytes: a stop while it is written leaves the old record or the new one.
    ReplacementFile replacement(identityPath_);
    const std::string text = record.dump();
    replacement.write(text.data(), text.size());
    replacement.commit("");
}

}  // namespace pkv
