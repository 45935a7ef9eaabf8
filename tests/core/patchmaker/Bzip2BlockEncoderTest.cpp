// SPDX-License-Identifier: Apache-2.0
// Blocks compressed on several threads and joined into one bzip2 stream, read by our decoder and by bzip2.
#include <gtest/gtest.h>

#include <random>

#include "PatchFixtures.h"
#include "patcher/Bzip2.h"
#include "patchmaker/Bzip2BlockEncoder.h"
#include "patchmaker/Bzip2Encoder.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

std::string decoded(const std::string& stream, bool* finished) {
    std::string out;
    Bzip2StreamDecoder decoder;
    decoder.feed(stream.data(), stream.size(), [&](const char* d, std::size_t n) { out.append(d, n); });
    *finished = decoder.finished();
    return out;
}

TEST(Bzip2BlockEncoder, MakesOneStreamThatEveryDecoderReadsBack) {
    constexpr std::size_t piece = Bzip2BlockEncoder::kPieceBytes;
    std::mt19937 rng(3);
    // Runs of exactly four bytes grow most in libbz2's run-length step: a piece must stay one block.
    std::string runsOfFour;
    for (std::size_t i = 0; runsOfFour.size() < piece; ++i) runsOfFour += std::string(4, static_cast<char>(i % 251));
    runsOfFour.resize(piece);
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"nothing", ""},
        {"one byte", "x"},
        {"a piece less one", test::structuredBytes(rng, piece - 1)},
        {"a piece", test::randomBytes(rng, piece)},
        {"a piece and one", test::structuredBytes(rng, piece + 1)},
        {"runs of four", runsOfFour + runsOfFour},
        {"several batches", test::structuredBytes(rng, 7 * piece + 12345)},
    };
    test::TempDir dir;
    for (const auto& [what, input] : inputs) {
        SCOPED_TRACE(what);
        Bzip2BlockEncoder encoder(3);
        std::string stream;
        // Fed in uneven pieces, with output taken on the way.
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 7 % 1000003 + 1) {
            encoder.feed(input.data() + at, std::min(step, input.size() - at));
            stream += encoder.takeOutput();
        }
        stream += encoder.finish();
        bool finished = false;
        EXPECT_TRUE(decoded(stream, &finished) == input);
        EXPECT_TRUE(finished) << "one stream, ended";
        test::writeFile(dir.file("s.bz2"), stream);
        ASSERT_EQ(test::runCommand("bzip2 -dc " + dir.file("s.bz2") + " > " + dir.file("s") + " && bzip2 -tq " +
                                   dir.file("s.bz2")),
                  0);
        EXPECT_TRUE(test::readFile(dir.file("s")) == input);
        // Up to one piece it is the stream libbz2 makes itself, bit for bit.
        if (input.size() <= piece) {
            EXPECT_TRUE(stream == bzip2Compress(input));
        }
    }
}

}  // namespace
}  // namespace pkv
