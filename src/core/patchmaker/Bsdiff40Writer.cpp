// SPDX-License-Identifier: Apache-2.0
#include "patchmaker/Bsdiff40Writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "patchmaker/Bzip2Encoder.h"
#include "patchmaker/SuffixArray.h"

namespace pkv {
namespace {

using Index = std::int64_t;

constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kQueuedChunks = 8;
constexpr Index kMinStretch = Index{8} << 20;
// Below this, one suffix array sorts in well under a second and the extra search per part would cost more.
constexpr Index kMinSplitOld = Index{16} << 20;

// One bzip2 stream compressed on a thread of its own from chunks the scan hands over, so compression
// runs beside the scan instead of after it. At most kQueuedChunks wait, which bounds the memory.
class PipedEncoder {
public:
    PipedEncoder() : thread_([this] { work(); }) {}
    ~PipedEncoder() {
        close();
        if (thread_.joinable()) thread_.join();
    }
    PipedEncoder(const PipedEncoder&) = delete;
    PipedEncoder& operator=(const PipedEncoder&) = delete;

    // Bytes go into the current chunk; full chunks go to the thread.
    void append(const unsigned char* data, std::size_t size) {
        while (size > 0) {
            std::size_t room = kChunk - current_.size();
            std::size_t take = std::min(room, size);
            current_.append(reinterpret_cast<const char*>(data), take);
            data += take;
            size -= take;
            if (current_.size() == kChunk) flush();
        }
    }
    void push(unsigned char byte) {
        current_.push_back(static_cast<char>(byte));
        if (current_.size() == kChunk) flush();
    }

    std::string finish() {
        flush();
        close();
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(result_);
    }

private:
    void flush() {
        if (current_.empty()) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < kQueuedChunks || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        queue_.push_back(std::move(current_));
        current_ = std::string();
        current_.reserve(kChunk);
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    void work() {
        try {
            Bzip2Encoder encoder;
            for (;;) {
                std::string chunk;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
                    if (queue_.empty()) break;
                    chunk = std::move(queue_.front());
                    queue_.pop_front();
                    changed_.notify_all();
                }
                encoder.feed(chunk);
            }
            result_ = encoder.finish();
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
            changed_.notify_all();
        }
    }

    std::string current_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    std::exception_ptr failure_;
    std::string result_;
    std::thread thread_;
};

// Length of the common prefix of a and b, at most `limit`, compared eight bytes at a time.
Index commonPrefix(const unsigned char* a, const unsigned char* b, Index limit) {
    Index i = 0;
    while (i + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);  // little-endian: the lowest byte comes first
        i += 8;
    }
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

struct Match {
    Index length = 0;
    Index position = 0;
};

// The longest prefix of `target` that occurs in old[begin, end), found by binary search in that
// part's suffix array; a match that runs into the part's end is carried on through the rest of old.
// The common prefix with both bounds is carried along, so each step compares only from where the two
// bounds already agree with the target. A table of where each two-byte prefix's suffixes lie starts
// most searches in a small range: the steps it saves are the ones that miss the cache.
template <typename SaIndex>
class PartMatchFinder {
public:
    PartMatchFinder(const unsigned char* old, Index oldSize, Index begin, Index end, std::unique_ptr<SaIndex[]> sa)
        : old_(old), oldSize_(oldSize), begin_(begin), end_(end), sa_(std::move(sa)), start_(kPairs), count_(kPairs) {
        for (Index i = begin_; i + 1 < end_; ++i) ++count_[pairAt(old_ + i)];
        // In suffix order, within one first byte the suffix of length one (the part's last byte) comes first.
        Index position = 0;
        for (std::size_t first = 0; first < 256; ++first) {
            if (end_ > begin_ && old_[end_ - 1] == first) ++position;
            for (std::size_t second = 0; second < 256; ++second) {
                start_[first * 256 + second] = position;
                position += count_[first * 256 + second];
            }
        }
    }

    Match longest(const unsigned char* target, Index targetSize) const {
        Match m;
        std::size_t pair = targetSize >= 2 ? pairAt(target) : 0;
        if (targetSize >= 2 && count_[pair] > 0) {
            m = search(target, targetSize, start_[pair], start_[pair] + count_[pair], 2);
        } else {
            m = search(target, targetSize, 0, end_ - begin_, 0);
        }
        if (m.length > 0 && m.position + m.length == end_ && m.length < targetSize) {
            m.length += commonPrefix(old_ + end_, target + m.length, std::min(oldSize_ - end_, targetSize - m.length));
        }
        return m;
    }

private:
    static constexpr std::size_t kPairs = 65536;
    static std::size_t pairAt(const unsigned char* p) { return static_cast<std::size_t>(p[0]) << 8 | p[1]; }

    // Every suffix in [lo, hi) shares `known` bytes with the target.
    Match search(const unsigned char* target, Index targetSize, Index lo, Index hi, Index known) const {
        Index loCommon = known, hiCommon = known;  // with the suffix at lo - 1, and with the one at hi
        bool haveLo = false, haveHi = false;
        while (lo < hi) {
            Index mid = lo + (hi - lo) / 2;
            // Both places the next step may look at: the loads that miss the cache overlap this step's.
            __builtin_prefetch(&sa_[lo + (mid - lo) / 2]);
            __builtin_prefetch(&sa_[mid + 1 + (hi - mid - 1) / 2]);
            Index start = std::min(loCommon, hiCommon);
            Index at = begin_ + static_cast<Index>(sa_[mid]);
            Index limit = std::min(end_ - at, targetSize);
            Index common = start + commonPrefix(old_ + at + start, target + start, limit - start);
            bool suffixIsLess = common == limit ? common < targetSize : old_[at + common] < target[common];
            if (suffixIsLess) {
                lo = mid + 1;
                loCommon = common;
                haveLo = true;
            } else {
                hi = mid;
                hiCommon = common;
                haveHi = true;
            }
        }
        Match best;
        if (haveLo && loCommon >= best.length) best = {loCommon, begin_ + static_cast<Index>(sa_[lo - 1])};
        if (haveHi && hiCommon > best.length) best = {hiCommon, begin_ + static_cast<Index>(sa_[hi])};
        return best;
    }

    const unsigned char* old_;
    Index oldSize_, begin_, end_;
    std::unique_ptr<SaIndex[]> sa_;
    std::vector<Index> start_, count_;
};

// The longest match over old cut into parts, each with a suffix array of its own. Sorting is the one
// step of a diff that libdivsufsort runs on a single core; parts sorted side by side take that time
// down by their number, for a search per part at each scan position. The first part wins a tie, so a
// patch depends only on the contents and the part count.
template <typename SaIndex>
class MatchFinder {
public:
    MatchFinder(const unsigned char* old, Index oldSize, unsigned parts) {
        parts = static_cast<unsigned>(std::clamp<Index>(std::min<Index>(parts, oldSize), 1, kMaxParts));
        std::vector<std::unique_ptr<SaIndex[]>> arrays(parts);
        std::vector<std::exception_ptr> failures(parts);
        auto bound = [&](unsigned k) { return oldSize * static_cast<Index>(k) / static_cast<Index>(parts); };
        auto sortPart = [&](unsigned k) {
            try {
                std::string_view text(reinterpret_cast<const char*>(old) + bound(k),
                                      static_cast<std::size_t>(bound(k + 1) - bound(k)));
                if constexpr (sizeof(SaIndex) == 4) {
                    arrays[k] = suffixArray32(text);
                } else {
                    arrays[k] = suffixArray64(text);
                }
            } catch (...) {
                failures[k] = std::current_exception();
            }
        };
        {
            std::vector<std::jthread> sorters;
            for (unsigned k = 1; k < parts; ++k) sorters.emplace_back(sortPart, k);
            sortPart(0);
        }
        for (auto& failure : failures) {
            if (failure) std::rethrow_exception(failure);
        }
        for (unsigned k = 0; k < parts; ++k)
            finders_.emplace_back(old, oldSize, bound(k), bound(k + 1), std::move(arrays[k]));
    }

    Match longest(const unsigned char* target, Index targetSize) const {
        Match best;
        for (const auto& finder : finders_) {
            Match m = finder.longest(target, targetSize);
            if (m.length > best.length) best = m;
        }
        return best;
    }

    static constexpr Index kMaxParts = 4;

private:
    std::vector<PartMatchFinder<SaIndex>> finders_;
};

struct Triple {
    Index diff, extra, seek;
};

// Where the old position stands when a stretch of the new content starts: the same offset in old,
// which keeps a mostly aligned file aligned across stretches.
Index stretchStartInOld(Index begin, Index oldSize) { return std::min(begin, oldSize); }

// Scans next[begin, end) against all of old as if that stretch were the whole new content, starting
// at stretchStartInOld(begin) and seeking at its last triple to where the next stretch starts, so
// stretches scanned apart join up.
template <typename SaIndex>
std::vector<Triple> scanStretch(const MatchFinder<SaIndex>& finder, const unsigned char* old, Index oldSize,
                                const unsigned char* next, Index begin, Index end) {
    std::vector<Triple> triples;
    auto oldAt = [&](Index i) { return i >= 0 && i < oldSize; };
    const Index start = stretchStartInOld(begin, oldSize);
    Index scan = begin, length = 0, position = 0;
    Index lastScan = begin, lastPosition = start, lastOffset = start - begin;
    while (scan < end) {
        // Look for the next place where a match in old beats the alignment in use (lastOffset) clearly,
        // or where that alignment itself matches exactly.
        Index alignedScore = 0;
        Index scored = scan += length;
        while (scan < end) {
            Match m = finder.longest(next + scan, end - scan);
            length = m.length;
            position = m.position;
            for (; scored < scan + length; ++scored) {
                if (oldAt(scored + lastOffset) && old[scored + lastOffset] == next[scored]) ++alignedScore;
            }
            if ((length == alignedScore && length != 0) || length > alignedScore + 8) break;
            if (oldAt(scan + lastOffset) && old[scan + lastOffset] == next[scan]) --alignedScore;
            ++scan;
        }
        if (length == alignedScore && scan != end) continue;

        // Extend the previous match forwards while it gains, and the new one backwards.
        Index forward = 0;
        {
            Index same = 0, best = 0;
            for (Index i = 0; lastScan + i < scan && lastPosition + i < oldSize; ++i) {
                if (old[lastPosition + i] == next[lastScan + i]) ++same;
                if (same * 2 - (i + 1) > best * 2 - forward) {
                    best = same;
                    forward = i + 1;
                }
            }
        }
        Index backward = 0;
        if (scan < end) {
            Index same = 0, best = 0;
            for (Index i = 1; scan >= lastScan + i && position >= i; ++i) {
                if (old[position - i] == next[scan - i]) ++same;
                if (same * 2 - i > best * 2 - backward) {
                    best = same;
                    backward = i;
                }
            }
        }
        // Where the two extensions overlap, split them where the bytes fit best.
        if (lastScan + forward > scan - backward) {
            Index overlap = (lastScan + forward) - (scan - backward);
            Index score = 0, bestScore = 0, split = 0;
            for (Index i = 0; i < overlap; ++i) {
                if (next[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i]) ++score;
                if (next[scan - backward + i] == old[position - backward + i]) --score;
                if (score > bestScore) {
                    bestScore = score;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }
        triples.push_back(
            {forward, (scan - backward) - (lastScan + forward), (position - backward) - (lastPosition + forward)});
        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }
    Index oldEnd = start;
    for (const auto& t : triples) oldEnd += t.diff + t.seek;
    if (!triples.empty()) triples.back().seek += stretchStartInOld(end, oldSize) - oldEnd;
    return triples;
}

// Stretches of the new content scanned on every core; each is written out, in order, as soon as it
// and all before it are done, so compression runs while later stretches are still being scanned.
template <typename SaIndex>
std::string diffWith(std::string_view oldText, std::string_view newText, const Bsdiff40Options& options) {
    const auto* old = reinterpret_cast<const unsigned char*>(oldText.data());
    const auto* next = reinterpret_cast<const unsigned char*>(newText.data());
    const Index oldSize = static_cast<Index>(oldText.size());
    const Index newSize = static_cast<Index>(newText.size());
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    unsigned parts = options.sortParts ? options.sortParts : oldSize >= kMinSplitOld ? threads : 1;
    MatchFinder<SaIndex> finder(old, oldSize, parts);

    // Small contents in one stretch (a boundary costs a few bytes of patch); large ones in enough
    // stretches to keep every core busy to the end.
    Index stretch = options.stretchBytes
                        ? static_cast<Index>(options.stretchBytes)
                        : std::max<Index>(kMinStretch, newSize / (static_cast<Index>(threads) * 4) + 1);
    std::size_t count = newSize == 0 ? 0 : static_cast<std::size_t>((newSize + stretch - 1) / stretch);
    if (threads == 1) stretch = std::max<Index>(newSize, 1), count = newSize == 0 ? 0 : 1;

    std::vector<std::vector<Triple>> results(count);
    std::vector<char> done(count, 0);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> nextStretch{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            std::size_t k = nextStretch++;
            if (k >= count || stop) return;
            std::vector<Triple> triples;
            try {
                Index begin = static_cast<Index>(k) * stretch;
                triples = scanStretch(finder, old, oldSize, next, begin, std::min(newSize, begin + stretch));
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                stop = true;
                finished.notify_all();
                return;
            }
            std::lock_guard lock(mutex);
            results[k] = std::move(triples);
            done[k] = 1;
            finished.notify_all();
        }
    };
    std::vector<std::thread> pool;
    struct Joiner {
        std::vector<std::thread>& pool;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop = true;
            for (auto& t : pool) t.join();
        }
    } joiner{pool, stop};
    for (unsigned t = 0; t < std::min<std::size_t>(threads, count); ++t) pool.emplace_back(work);

    std::string control;
    PipedEncoder diff, extra;
    unsigned char differences[64 * 1024];
    Index newPosition = 0, oldPosition = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<Triple> triples;
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return done[k] || failure; });
            if (failure) std::rethrow_exception(failure);
            triples = std::move(results[k]);
        }
        for (const Triple& t : triples) {
            unsigned char encoded[kBsdiffControlTripleSize];
            encodeBsdiffInteger(t.diff, encoded);
            encodeBsdiffInteger(t.extra, encoded + kBsdiffIntegerSize);
            encodeBsdiffInteger(t.seek, encoded + 2 * kBsdiffIntegerSize);
            control.append(reinterpret_cast<const char*>(encoded), sizeof encoded);
            for (Index at = 0; at < t.diff;) {
                Index piece = std::min<Index>(t.diff - at, static_cast<Index>(sizeof differences));
                for (Index i = 0; i < piece; ++i) {
                    differences[i] = static_cast<unsigned char>(next[newPosition + at + i] - old[oldPosition + at + i]);
                }
                diff.append(differences, static_cast<std::size_t>(piece));
                at += piece;
            }
            extra.append(next + newPosition + t.diff, static_cast<std::size_t>(t.extra));
            newPosition += t.diff + t.extra;
            oldPosition += t.diff + t.seek;
        }
        if (options.progress) options.progress(static_cast<std::uint64_t>(newPosition));
    }
    if (options.progress && count == 0) options.progress(0);

    std::string controlBlock = bzip2Compress(control);
    std::string diffBlock = diff.finish();
    std::string extraBlock = extra.finish();

    std::string patch(kBsdiff40HeaderSize, '\0');
    encodeBsdiff40Header(
        Bsdiff40Header{static_cast<std::int64_t>(controlBlock.size()), static_cast<std::int64_t>(diffBlock.size()),
                       static_cast<std::int64_t>(newSize)},
        reinterpret_cast<unsigned char*>(patch.data()));
    patch.reserve(kBsdiff40HeaderSize + controlBlock.size() + diffBlock.size() + extraBlock.size());
    patch += controlBlock;
    patch += diffBlock;
    patch += extraBlock;
    return patch;
}

}  // namespace

std::string makeBsdiff40(std::string_view old, std::string_view next, const Bsdiff40Options& options) {
    if (old.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return diffWith<std::int32_t>(old, next, options);
    }
    return diffWith<std::int64_t>(old, next, options);
}

}  // namespace pkv
