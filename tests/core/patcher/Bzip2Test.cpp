// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <random>

#include "PatchFixtures.h"
#include "patcher/Bzip2.h"
#include "patcher/PatcherErrors.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

// Feeds `body` in pieces of `piece` bytes and returns the decompressed content.
std::string decodeInPieces(const std::string& body, std::size_t piece, bool* finished = nullptr) {
    // One decoder takes the whole body, since its state has to carry over from piece to piece. A
    // Bzip2Error leaves this function and takes the content decoded so far with it.
    Bzip2StreamDecoder decoder;
    std::string out;
    // `piece` must not be 0, or `at` never advances. A body of 10 bytes in pieces of 4 is fed as
    // 4, 4 and 2; an empty body is never fed at all.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        decoder.feed(body.data() + at, std::min(piece, body.size() - at),
                     [&](const char* d, std::size_t n) { out.append(d, n); });
    }
    // Nothing tells the decoder that the input has ended, so a body cut short returns normally and
    // only this flag shows it.
    if (finished) *finished = decoder.finished();
    return out;
}

// SetUp runs anew for each test, and the fixed seed gives each the same content.
class Bzip2StreamDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(3);
        // Several bzip2 blocks, compressed by the bzip2 tool.
        content_ = test::structuredBytes(rng, 2'500'000) + test::randomBytes(rng, 300'000);
        test::writeFile(dir_.file("content"), content_);
        ASSERT_EQ(test::runCommand("bzip2 -k -9 " + dir_.file("content")), 0);
        body_ = test::readFile(dir_.file("content.bz2"));
    }

    test::TempDir dir_;
    std::string content_;
    std::string body_;
};

TEST_F(Bzip2StreamDecoderTest, DecodesTheBzip2ToolsOutputWhateverTheChunking) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, body_.size()}) {
        if (piece == 1) {
            // Byte by byte over the first part only: the whole stream would take long under the sanitizers.
            std::string head = body_.substr(0, 20000);
            std::string out = decodeInPieces(head, 1);
            // bzip2 yields content block by block, so how much the head gives depends on the
            // blocks that end in it; only that much is compared.
            EXPECT_EQ(out, content_.substr(0, out.size()));
            continue;
        }
        bool finished = false;
        // Compared outside the macro, as EXPECT_EQ would print megabytes on a mismatch.
        EXPECT_TRUE(decodeInPieces(body_, piece, &finished) == content_) << "pieces of " << piece;
        EXPECT_TRUE(finished);
    }
}

// The last 10 bytes are the end-of-stream marker: a cut there loses no content.
TEST_F(Bzip2StreamDecoderTest, BodyCutShortIsNoFailureButShortContent) {
    // The cuts fall before any input, inside the four-byte header, early, halfway and just before
    // the end marker. Marker and checksum take 80 bits plus up to 7 of padding, so dropping 12
    // bytes (96 bits) always takes bits of the last block too.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{100}, body_.size() / 2, body_.size() - 12}) {
        // Starts as true, so the false expected below has to come from the decoder.
        bool finished = true;
        std::string out;
        EXPECT_NO_THROW(out = decodeInPieces(body_.substr(0, cut), 4096, &finished)) << "cut at " << cut;
        EXPECT_FALSE(finished);
        EXPECT_LT(out.size(), content_.size());
        EXPECT_TRUE(out == content_.substr(0, out.size()));
    }
}

TEST_F(Bzip2StreamDecoderTest, BytesAfterTheStreamAreDropped) {
    std::string secondStream = test::bzip2Compress("another stream");
    for (const std::string& trailer : {std::string("<html>proxy footer</html>"), secondStream}) {
        // In one piece, the trailer comes in the same feed as the stream's end; in pieces of 4096,
        // part of it can come in a later feed.
        for (std::size_t piece : {std::size_t{4096}, body_.size() + trailer.size()}) {
            bool finished = false;
            EXPECT_TRUE(decodeInPieces(body_ + trailer, piece, &finished) == content_);
            EXPECT_TRUE(finished);
        }
    }
}

TEST(Bzip2StreamDecoder, RefusesBytesThatAreNotBzip2) {
    for (std::string body :
         {std::string("<html><body>404 Not Found</body></html>"), std::string("BZh9") + std::string(200, 'x')}) {
        // The page fails at its first byte; the second body has a valid header and fails where a
        // block should start.
        EXPECT_THROW(decodeInPieces(body, 16), Bzip2Error) << body;
    }
}

TEST(Bzip2BlockReader, ReadsExactlyWhatIsAskedAndReportsTheEnd) {
    std::string compressed = test::bzip2Compress("0123456789");
    Bzip2BlockReader reader(compressed);
    char buffer[16];
    EXPECT_EQ(reader.read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Four of the ten bytes are gone, so a request for 16 gets the remaining 6, and the next one
    // gets 0.
    EXPECT_EQ(reader.read(buffer, 16), 6u);
    EXPECT_EQ(reader.read(buffer, 16), 0u);

    Bzip2BlockReader cut(std::string_view(compressed).substr(0, compressed.size() / 2));
    EXPECT_LT(cut.read(buffer, 10), 10u);
    Bzip2BlockReader junk("not bzip2 at all");
    // The constructor stands outside the macro: the error has to come from the first read.
    EXPECT_THROW(junk.read(buffer, 10), Bzip2Error);
}

}  // namespace
}  // namespace pkv
