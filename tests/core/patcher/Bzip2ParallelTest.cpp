// SPDX-License-Identifier: Apache-2.0
// The block-parallel decoder against libbz2 decoding the same bytes alone: the same content, the same
// failures, the same end, for every way the body can be cut into chunks.
#include <gtest/gtest.h>

#include <bzlib.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "PatchFixtures.h"
#include "patcher/Bzip2.h"
#include "patcher/Bzip2Parallel.h"
#include "patcher/PatcherErrors.h"
#include "support/OutsideTools.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;

struct Outcome {
    std::string content;
    bool failed = false;
    bool finished = false;
};

// A body that fails is dropped whole, so only the failure itself has to agree then.
bool operator==(const Outcome& a, const Outcome& b) {
    return a.failed == b.failed && (a.failed || (a.content == b.content && a.finished == b.finished));
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.content.size() << " bytes, failed " << o.failed << ", finished " << o.finished << "}";
}

// libbz2 alone, the body in one piece.
Outcome reference(const std::string& body) {
    Outcome o;
    Bzip2StreamDecoder decoder;
    try {
        decoder.feed(body.data(), body.size(), [&](const char* d, std::size_t n) { o.content.append(d, n); });
    } catch (const Bzip2Error&) {
        o.failed = true;
    }
    o.finished = decoder.finished();
    return o;
}

Outcome parallel(const std::string& body, std::size_t chunk, Bzip2BlockPool* pool, bool* sequential = nullptr) {
    Outcome o;
    Bzip2ParallelDecoder decoder(pool);
    auto sink = [&](const char* d, std::size_t n) { o.content.append(d, n); };
    try {
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            decoder.feed(body.data() + at, std::min(chunk, body.size() - at), sink);
        }
        decoder.finish(sink);
    } catch (const Bzip2Error&) {
        o.failed = true;
    }
    o.finished = decoder.finished();
    if (sequential) *sequential = decoder.wentSequential();
    return o;
}

std::uint64_t bitsOf(const std::string& bytes, std::uint64_t first, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        std::uint64_t b = first + static_cast<std::uint64_t>(i);
        v = (v << 1) | ((static_cast<unsigned char>(bytes[b >> 3]) >> (7 - (b & 7))) & 1u);
    }
    return v;
}

// A bzip2 stream put together bit by bit from blocks compressed one by one, so blocks can be as small
// as wanted and start at any bit offset.
class StreamBuilder {
public:
    explicit StreamBuilder(char level = '9') { put('B', 8), put('Z', 8), put('h', 8), put(level, 8); }

    // Appends one block holding `content` (compressed alone at level 1).
    void block(const std::string& content) {
        std::string packed(content.size() + content.size() / 50 + 700, '\0');
        auto size = static_cast<unsigned int>(packed.size());
        ASSERT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char*>(content.data()),
                                           static_cast<unsigned int>(content.size()), 1, 0, 30),
                  BZ_OK);
        packed.resize(size);
        std::uint64_t total = std::uint64_t{size} * 8, end = 0;
        for (std::uint64_t pad = 0; pad < 8 && !end; ++pad) {
            if (bitsOf(packed, total - 80 - pad, 48) == kEndMagic) end = total - 80 - pad;
        }
        ASSERT_NE(end, 0u);
        std::uint32_t crc = static_cast<std::uint32_t>(bitsOf(packed, 32 + 48, 32));
        blockStarts.push_back(bits_);
        for (std::uint64_t b = 32; b < end; ++b) put(bitsOf(packed, b, 1), 1);
        combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ crc;
    }

    std::string finish() {
        endAt = bits_;
        put(kEndMagic, 48);
        put(combined_, 32);
        while (bits_ % 8) put(0, 1);
        return bytes_;
    }

    std::vector<std::uint64_t> blockStarts;
    std::uint64_t endAt = 0;

private:
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (bits_ % 8 == 0) bytes_.push_back('\0');
            if ((value >> i) & 1u) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (bits_ % 8)));
            ++bits_;
        }
    }
    std::string bytes_;
    std::uint64_t bits_ = 0;
    std::uint32_t combined_ = 0;
};

// Content whose block's table of used byte values spells `magic`: the 48 bits of three 16-bit maps
// (byte values 0x00-0x2f) right after the table's first 16 bits. libbz2 reads it as data; a search for
// the magic finds it there.
std::string contentSpelling(std::uint64_t magic, std::mt19937& rng, std::size_t size) {
    std::vector<char> values;
    for (int bit = 0; bit < 48; ++bit) {
        if ((magic >> (47 - bit)) & 1u) values.push_back(static_cast<char>(bit));
    }
    // Never a byte twice in a row: runs of four would add their length bytes to the table.
    std::string content;
    while (content.size() < size) {
        char c = values[rng() % values.size()];
        if (content.empty() || content.back() != c) content.push_back(c);
    }
    return content;
}

class Bzip2ParallelTest : public ::testing::Test {
protected:
    // Every chunking, with and without threads, gives what libbz2 alone gives.
    void expectSameAsLibbz2(const std::string& body, const std::string& what,
                            std::initializer_list<std::size_t> chunks = {1000, 65536, ~std::size_t{0}}) {
        Outcome expected = reference(body);
        for (std::size_t chunk : chunks) {
            EXPECT_EQ(parallel(body, chunk, &pool_), expected) << what << ", chunks of " << chunk;
        }
        EXPECT_EQ(parallel(body, 4096, nullptr), expected) << what << ", no threads";
    }

    std::string compressWithTool(const std::string& content, const std::string& command) {
        test::writeFile(dir_.file("in"), content);
        EXPECT_EQ(test::runCommand(command + " < " + dir_.file("in") + " > " + dir_.file("in.bz2")), 0);
        return test::readFile(dir_.file("in.bz2"));
    }

    Bzip2BlockPool pool_{3};
    std::mt19937 rng_{17};
    test::TempDir dir_;
};

TEST_F(Bzip2ParallelTest, StreamsOfTheTools) {
    PKV_SKIP_WITHOUT_TOOL("lbzip2", "lbzip2");
    std::string random = test::randomBytes(rng_, 700'000);
    std::string text = test::structuredBytes(rng_, 2'000'000);
    std::string runs(3'000'000, 'z');  // blocks whose content is far larger than their input
    runs += text.substr(0, 500'000);
    struct Case {
        const char* what;
        const std::string& content;
        const char* command;
    } cases[] = {
        {"random, bzip2 -1", random, "bzip2 -1"},
        {"text, bzip2 -1", text, "bzip2 -1"},
        {"text, bzip2 -9 (900 kB blocks)", text, "bzip2 -9"},
        {"text, lbzip2 -9", text, "lbzip2 -9 -n2"},
        {"runs of one byte, bzip2 -1", runs, "bzip2 -1"},
        {"empty", std::string(), "bzip2 -9"},
    };
    for (const auto& c : cases) {
        std::string body = compressWithTool(c.content, c.command);
        Outcome expected = reference(body);
        ASSERT_FALSE(expected.failed) << c.what;
        ASSERT_TRUE(expected.content == c.content) << c.what;
        expectSameAsLibbz2(body, c.what);
        bool sequential = true;
        parallel(body, 65536, &pool_, &sequential);
        EXPECT_FALSE(sequential) << c.what;
    }
}

TEST_F(Bzip2ParallelTest, TinyBlocksAtEveryBitOffset) {
    StreamBuilder b('1');
    std::string content;
    for (int i = 0; i < 300; ++i) {
        // Single bytes, short texts and short random pieces: block lengths of every remainder mod 8.
        std::string piece = i % 3 == 0   ? std::string(1, static_cast<char>(i))
                            : i % 3 == 1 ? test::structuredBytes(rng_, 1 + rng_() % 200)
                                         : test::randomBytes(rng_, 1 + rng_() % 50);
        b.block(piece);
        content += piece;
    }
    std::string body = b.finish();
    std::set<std::uint64_t> offsets;
    for (auto start : b.blockStarts) offsets.insert(start % 8);
    EXPECT_EQ(offsets.size(), 8u);
    ASSERT_TRUE(reference(body).content == content);
    expectSameAsLibbz2(body, "300 tiny blocks", {1, 7, 1000, ~std::size_t{0}});
}

TEST_F(Bzip2ParallelTest, MagicInsideBlockData) {
    // Blocks whose own bits hold a block magic or an end magic, first, in the middle and last.
    for (std::uint64_t magic : {kBlockMagic, kEndMagic}) {
        for (int where : {0, 2, 4}) {
            StreamBuilder b;
            std::string content;
            for (int i = 0; i < 5; ++i) {
                std::string piece =
                    i == where ? contentSpelling(magic, rng_, 5000) : test::structuredBytes(rng_, 20000);
                b.block(piece);
                content += piece;
            }
            std::string body = b.finish();
            ASSERT_TRUE(reference(body).content == content);
            expectSameAsLibbz2(body, "magic in block " + std::to_string(where));
            bool sequential = false;
            parallel(body, 4096, &pool_, &sequential);
            EXPECT_TRUE(sequential) << "the magic inside block " << where << " was found";
            // Behind real blocks, and cut short inside and after the block holding the magic.
            for (std::uint64_t cut : {b.blockStarts[static_cast<std::size_t>(where)] / 8 + 40, body.size() - 11}) {
                expectSameAsLibbz2(body.substr(0, cut), "cut at " + std::to_string(cut));
            }
        }
    }
    // Made by the tool: 100 kB blocks, the second one spelling the magic.
    std::string content = test::structuredBytes(rng_, 150'000) + contentSpelling(kBlockMagic, rng_, 300'000);
    expectSameAsLibbz2(compressWithTool(content, "bzip2 -1"), "bzip2 -1 with the magic in its map");
}

TEST_F(Bzip2ParallelTest, CutShortAtAndAroundEveryBlockBoundary) {
    StreamBuilder b('2');
    for (int i = 0; i < 12; ++i) b.block(test::structuredBytes(rng_, 3000 + rng_() % 30000));
    std::string body = b.finish();
    std::vector<std::uint64_t> bits = b.blockStarts;
    bits.push_back(b.endAt);
    bits.push_back(b.endAt + 48);
    for (std::uint64_t bit : bits) {
        for (std::int64_t delta : {-2, -1, 0, 1, 2, 6, 10}) {
            auto cut = static_cast<std::int64_t>(bit / 8) + delta;
            if (cut < 0 || cut > static_cast<std::int64_t>(body.size())) continue;
            expectSameAsLibbz2(body.substr(0, static_cast<std::size_t>(cut)), "cut at " + std::to_string(cut),
                               {4096, ~std::size_t{0}});
        }
    }
}

TEST_F(Bzip2ParallelTest, DamagedStreamsFailAsLibbz2Does) {
    std::string text = test::structuredBytes(rng_, 600'000);
    std::string body = compressWithTool(text, "bzip2 -1");
    std::vector<std::pair<std::string, std::string>> cases;
    auto flipped = [&](std::size_t at) {
        std::string copy = body;
        copy[at] = static_cast<char>(copy[at] ^ 0x10);
        return copy;
    };
    cases.emplace_back("byte in the first block", flipped(body.size() / 10));
    cases.emplace_back("byte in a middle block", flipped(body.size() / 2));
    cases.emplace_back("stream CRC", flipped(body.size() - 3));
    cases.emplace_back("block CRC", flipped(6));
    cases.emplace_back("level 0", "BZh0" + body.substr(4));
    cases.emplace_back("not bzip2", "<html>Not Found</html>");
    cases.emplace_back("header then junk", "BZh9" + std::string(100, 'x'));
    cases.emplace_back("header only", "BZh9");
    cases.emplace_back("half a header", "BZ");
    cases.emplace_back("second stream after", body + test::bzip2Compress("another"));
    cases.emplace_back("page after", body + "<html>proxy footer</html>");
    cases.emplace_back("lower level than its blocks", "BZh1" + compressWithTool(text, "bzip2 -2").substr(4));
    for (const auto& [what, damaged] : cases) expectSameAsLibbz2(damaged, what);
}

// A hostile mirror sends a block magic and then bytes that never hold another: the decoder fails as
// libbz2 does, before the whole body has arrived, rather than holding it.
TEST_F(Bzip2ParallelTest, EndlessPieceIsNotHeld) {
    StreamBuilder b;
    b.block("first block");
    b.block("second block");
    std::string body = b.finish().substr(0, b.blockStarts[1] / 8 + 20) + std::string(12 << 20, '\0');
    Outcome expected = reference(body);
    ASSERT_TRUE(expected.failed);
    Bzip2ParallelDecoder decoder(&pool_);
    std::size_t fed = 0;
    try {
        for (; fed < body.size(); fed += 65536) {
            decoder.feed(body.data() + fed, std::min<std::size_t>(65536, body.size() - fed),
                         [](const char*, std::size_t) {});
        }
    } catch (const Bzip2Error&) {
    }
    EXPECT_LT(fed, std::size_t{6} << 20);
}

TEST_F(Bzip2ParallelTest, SeedBlockHasTheAskedCrcAndLength) {
    for (std::uint32_t crc : {0u, 1u, 0xdeadbeefu, 0xffffffffu}) {
        for (unsigned mod = 0; mod < 8; ++mod) {
            Bzip2SeedBlock seed = makeBzip2SeedBlock(crc, mod);
            EXPECT_EQ(seed.bitCount % 8, mod);
            std::string bytes(seed.bytes.begin(), seed.bytes.end());
            EXPECT_EQ(bitsOf(bytes, 0, 48), kBlockMagic);
            EXPECT_EQ(bitsOf(bytes, 48, 32), crc);
        }
    }
    const unsigned char text[] = "123456789";
    EXPECT_EQ(bzip2Crc(text, 9), 0xfc891918u);  // CRC-32/BZIP2's check value
}

TEST_F(Bzip2ParallelTest, ManyDecodersShareOnePool) {
    std::string text = test::structuredBytes(rng_, 1'500'000);
    std::string body = compressWithTool(text, "bzip2 -1");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            if (parallel(body, 1000 + static_cast<std::size_t>(t) * 3000, &pool_).content == text) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 4);
}

TEST_F(Bzip2ParallelTest, DecoderLeftMidStreamCancelsItsBlocks) {
    std::string body = compressWithTool(test::structuredBytes(rng_, 1'000'000), "bzip2 -1");
    for (std::size_t cut : {body.size() / 3, body.size() / 2}) {
        Bzip2ParallelDecoder decoder(&pool_);
        decoder.feed(body.data(), cut, [](const char*, std::size_t) {});
    }
    // The sink fails (a full disk): the failure leaves the decoder, which is then dropped.
    Bzip2ParallelDecoder decoder(&pool_);
    EXPECT_THROW(
        decoder.feed(body.data(), body.size(), [](const char*, std::size_t) { throw std::runtime_error("full"); }),
        std::runtime_error);
}

}  // namespace
}  // namespace pkv
