// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/Http.h"

namespace pkv {

// The length of a full download as a HEAD answer's "Content-Length" gives it. Throws an Error when the
// header is missing or not a whole number, MirrorAnswerError (the mirror fails) when it is larger than
// any file.
std::int64_t contentLength(const http::ResponseHead& head, const std::string& url);

// What asking one mirror for one file's size came to.
struct SizeAnswer {
    enum class Kind {
        Size,          // an answer with a usable length
        MirrorFailed,  // a network failure (an error status included): the mirror goes
        Failed,        // any other failure: the file's measuring fails with it
    };
    Kind kind = Kind::Size;
    std::int64_t size = 0;
    std::exception_ptr failure;

    static SizeAnswer of(const http::HeadOutcome& outcome, const std::string& url);
};

// The sizes of the managed files, asked of all mirrors at once but decided as the walk of one file after
// the other decides them: each file takes the first mirror of the list that answers it, a mirror that
// fails with a network failure leaves the list for every later file, and the first file in manifest
// order that fails ends the walk with its failure. Answers are recorded as they arrive, in any order;
// walk() replays the one-by-one walk over them and says which answers it still waits for.
class SizeSurvey {
public:
    SizeSurvey(std::size_t mirrors, std::size_t files);

    // A mirror's answer for a file (indices into the mirror list the survey began with).
    void record(std::size_t file, std::size_t mirror, SizeAnswer answer);

    struct Ask {
        std::size_t file = 0;
        std::size_t mirror = 0;
        bool operator<(const Ask& other) const {
            return file != other.file ? file < other.file : mirror < other.mirror;
        }
    };

    struct Walk {
        // The answers the walk waits for, assuming each of them gives a size. Empty once it is decided.
        std::vector<Ask> asks;
        std::vector<std::int64_t> sizes;  // per file, when decided
        // Files the walk reached in order: all, or those up to and including the one that failed.
        std::size_t reached = 0;
        // Per file reached, the mirrors that failed it and left the list, in order, with their failures.
        std::vector<std::vector<std::pair<std::size_t, std::exception_ptr>>> removed;
        // Once decided: the failure of the first file that failed (NoMirrorsException when no mirror
        // was left for it), or none.
        std::exception_ptr failure;

        bool decided() const { return asks.empty(); }
    };
    Walk walk() const;

private:
    std::size_t mirrors_;
    std::size_t files_;
    std::vector<std::optional<SizeAnswer>> answers_;  // files_ rows of mirrors_ answers
};

}  // namespace pkv
