// SPDX-License-Identifier: Apache-2.0
#include "patcher/SizeSurvey.h"

#include <charconv>

#include "patcher/Manifest.h"
#include "patcher/PatcherErrors.h"

namespace pkv {

// Reduces HEAD answers to file sizes and works out, from answers in any order, what asking one by
// one would have decided. SizeAnswer::of sorts an outcome into a size, a mirror's failure or a
// file's failure, and record stores it in the table. walk changes nothing and starts again from
// the first file, so a caller can record more answers and call it again until it asks for nothing.
std::int64_t contentLength(const http::ResponseHead& head, const std::string& url) {
    auto length = head.header("content-length");
    if (!length) throw Error("The answer to HEAD " + url + " has no Content-Length");
    std::int64_t value = -1;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    const bool whole = end == length->data() + length->size();
    // On overflow from_chars leaves value at -1, so that case is told by the error code and not by
    // the number.
    if ((ec == std::errc::result_out_of_range && whole) || (ec == std::errc() && whole && value > kLargestFileBytes)) {
        throw MirrorAnswerError("The Content-Length of HEAD " + url + " is larger than any file: " + *length, url);
    }
    if (ec != std::errc() || !whole || value < 0) {
        throw Error("The Content-Length of HEAD " + url + " is not a whole number: " + *length);
    }
    return value;
}

SizeAnswer SizeAnswer::of(const http::HeadOutcome& outcome, const std::string& url) {
    SizeAnswer answer;
    try {
        // Rethrown so that transport failures and those of contentLength meet the same handlers. A
        // MirrorAnswerError is a NetworkError and costs the mirror; a missing header is a plain
        // Error and fails the file.
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        answer.size = contentLength(*outcome.head, url);
    } catch (const NetworkError&) {
        answer.kind = Kind::MirrorFailed;
        answer.failure = std::current_exception();
    } catch (...) {
        answer.kind = Kind::Failed;
        answer.failure = std::current_exception();
    }
    return answer;
}

SizeSurvey::SizeSurvey(std::size_t mirrors, std::size_t files)
    : mirrors_(mirrors), files_(files), answers_(mirrors * files) {}

void SizeSurvey::record(std::size_t file, std::size_t mirror, SizeAnswer answer) {
    // With 3 mirrors, file 2 and mirror 1 use slot 7. A second answer for the same pair replaces
    // the first.
    answers_.at(file * mirrors_ + mirror) = std::move(answer);
}

SizeSurvey::Walk SizeSurvey::walk() const {
    Walk walk;
    walk.sizes.assign(files_, 0);
    std::vector<bool> gone(mirrors_, false);
    for (std::size_t file = 0; file < files_; ++file) {
        walk.removed.emplace_back();
        std::exception_ptr failure;
        bool settled = false;
        for (std::size_t mirror = 0; mirror < mirrors_ && !settled && !failure; ++mirror) {
            // A mirror lost on an earlier file is passed over even if its answer for this one
            // holds a size.
            if (gone[mirror]) continue;
            const auto& answer = answers_[file * mirrors_ + mirror];
            if (!answer) {
                // Not answered yet: later files are walked as if it will give a size.
                walk.asks.push_back({file, mirror});
                settled = true;
                continue;
            }
            switch (answer->kind) {
                case SizeAnswer::Kind::Size:
                    walk.sizes[file] = answer->size;
                    settled = true;
                    break;
                case SizeAnswer::Kind::MirrorFailed:
                    gone[mirror] = true;
                    walk.removed.back().emplace_back(mirror, answer->failure);
                    break;
                case SizeAnswer::Kind::Failed: failure = answer->failure; break;
            }
        }
        // Also reached when the mirror list is empty or every mirror left it at earlier files.
        if (!settled && !failure) failure = std::make_exception_ptr(NoMirrorsException());
        // The walk stops here even while undecided. Say file 0 waits for mirror 0, whose answer
        // for file 1 is Failed: if mirror 0 then drops out at file 0, file 1 goes to mirror 1
        // instead.
        if (failure) {
            walk.reached = file + 1;
            // Final only when no earlier file still waits: an earlier failure could change this file's walk.
            if (walk.asks.empty()) walk.failure = failure;
            return walk;
        }
    }
    walk.reached = files_;
    return walk;
}

}  // namespace pkv
