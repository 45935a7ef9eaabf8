// SPDX-License-Identifier: Apache-2.0
// The manifest's one reader and writer, and the BSDIFF40 header both sides of patching use.
#include <gtest/gtest.h>

#include "errors/Error.h"
#include "patcher/Bsdiff40.h"
#include "patcher/Manifest.h"
#include "patcher/PatcherErrors.h"

namespace pkv {
namespace {

// Checks that a manifest survives the way from publisher to launcher: manifestText writes it,
// manifestEntriesFor picks one platform's entries, and the field readers decode them one by one.
// Two ways of failing are told apart. The text and size readers return nothing and note a fault in
// an optional the caller passes along, while manifestDownloadName, patchTable and readPatchRecord
// throw. The last test takes a BSDIFF40 header through its encoder and reader in the same manner.
const std::string kPatch(40, 'c'), kComp(40, 'd');

TEST(Manifest, WrittenTextIsWhatTheLauncherReadsBack) {
    // The patch list maps the hash of an old version, here "o", to the patch that leads away from
    // it. The two values at the end are the full and compressed sizes; data.pak leaves them empty,
    // so the expected text has no size keys for it.
    std::vector<PublishedFile> files{
        {"bin/game",
         {"linux", "darwin"},
         "n",
         "files/n/bin/game.bz2",
         "c",
         {{"o", "patches/p.bz2", "p", "q", 5, 4}},
         10,
         7},
        {"data.pak", {"win32"}, "n", "data.pak", "c", {}, {}, {}},
    };
    const std::string text = manifestText(files);
    // The layout pellwick-publish has always written, one-space indentation, keys in this order, with the
    // sizes where they are known.
    EXPECT_EQ(text, R"({
 "bin/game": {
  "only": [
   "linux",
   "darwin"
  ],
  "hash": "n",
  "dl": "files/n/bin/game.bz2",
  "compHash": "c",
  "size": 10,
  "compSize": 7,
  "patches": {
   "o": {
    "filename": "patches/p.bz2",
    "patchHash": "p",
    "compPatchHash": "q",
    "patchSize": 5,
    "compPatchSize": 4
   }
  }
 },
 "data.pak": {
  "only": [
   "win32"
  ],
  "hash": "n",
  "dl": "data.pak",
  "compHash": "c",
  "patches": {}
 }
}
)");

    // Only bin/game lists "linux", so data.pak must be filtered out and one entry is left.
    auto forLinux = manifestEntriesFor(json::parseJsonBytes(text), "linux");
    ASSERT_EQ(forLinux.size(), 1u);
    // The same optional goes through each read below and is checked once at the end, so a fault
    // noted by one of them still shows there.
    std::optional<std::string> fault;
    EXPECT_EQ(manifestText(forLinux[0].hash, manifest_keys::kHash, "bin/game", fault), "n");
    EXPECT_EQ(manifestDownloadName(forLinux[0].dl, "bin/game"), files[0].dl);
    const PatchRecord record = readPatchRecord(patchTable(forLinux[0].patches, "bin/game").at("o"), "bin/game");
    EXPECT_EQ(record.filename, "patches/p.bz2");
    EXPECT_EQ(record.patchHash, "p");
    EXPECT_EQ(record.patchSize, 5);
    EXPECT_EQ(record.compPatchSize, 4);
    EXPECT_EQ(manifestSize(forLinux[0].size, manifest_keys::kSize, "bin/game", fault), 10);
    EXPECT_EQ(manifestSize(forLinux[0].compSize, manifest_keys::kCompSize, "bin/game", fault), 7);
    EXPECT_FALSE(fault);
    const auto forWindows = manifestEntriesFor(json::parseJsonBytes(text), "win32");
    EXPECT_EQ(forWindows.at(0).name, "data.pak");
    EXPECT_TRUE(forWindows.at(0).size.is_null()) << "no size written, none read";
    // Sizes are optional in a patch record: the three texts alone make a valid one, and its
    // patchSize stays empty.
    EXPECT_FALSE(
        readPatchRecord(json::Json{{"filename", "p"}, {"patchHash", kPatch}, {"compPatchHash", kComp}}, "f").patchSize);
}

TEST(Manifest, KeysTheReaderDoesNotKnowAreIgnored) {
    // What a newer publisher may add, in an entry and in a patch record.
    json::Json manifest = {
        {"f",
         {{"only", {"linux"}},
          {"hash", kPatch},
          {"dl", nullptr},
          {"compHash", kComp},
          {"mirrorHint", {1, 2}},
          {"patches",
           {{kComp, {{"filename", "p"}, {"patchHash", kPatch}, {"compPatchHash", kComp}, {"delta", "xdelta3"}}}}}}}};
    // The additions are "mirrorHint" in the entry and "delta" in the patch record; neither may
    // drop the entry or make the record unreadable.
    const auto entries = manifestEntriesFor(manifest, "linux");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(readPatchRecord(entries[0].patches.at(kComp), "f").filename, "p");
}

TEST(Manifest, SizesOfTheWrongFormAreFaultsOfTheirFile) {
    // A negative number, a text, a fraction, twice the limit (2^41 against 2^40), and a number too
    // large for a signed 64-bit integer, which would turn negative if it were simply cast.
    for (const json::Json& wrong : {json::Json(-1), json::Json("12"), json::Json(1.5),
                                    json::Json(std::uint64_t{1} << 41), json::Json(UINT64_MAX)}) {
        SCOPED_TRACE(wrong.dump());
        // Declared inside the loop because a fault once noted is not overwritten; a shared one
        // would hide what the later values do.
        std::optional<std::string> fault;
        EXPECT_EQ(manifestSize(wrong, manifest_keys::kCompSize, "f", fault), std::nullopt);
        EXPECT_EQ(fault, "\"compSize\" of manifest entry f is not a byte count up to 1099511627776");
        // The same wrong value in a patch record throws at once, as readPatchRecord has no fault
        // to fill in.
        EXPECT_THROW(
            readPatchRecord(
                json::Json{{"filename", "p"}, {"patchHash", kPatch}, {"compPatchHash", kComp}, {"patchSize", wrong}},
                "f"),
            ManifestError);
    }
    std::optional<std::string> fault;
    // The limit itself is still a valid size, and a null stands for a size that was not written,
    // which is no fault.
    EXPECT_EQ(manifestSize(json::Json(kLargestFileBytes), manifest_keys::kSize, "f", fault), kLargestFileBytes);
    EXPECT_EQ(manifestSize(json::Json(), manifest_keys::kSize, "f", fault), std::nullopt);
    EXPECT_FALSE(fault);
}

TEST(Manifest, FieldsOfTheWrongFormFailWhenUsedWithTheirOwnTexts) {
    std::optional<std::string> fault;
    // A null text counts as absent: nothing is returned and no fault is noted, unlike the number 3
    // below.
    EXPECT_EQ(manifestText(json::Json(), manifest_keys::kCompHash, "f", fault), std::nullopt);
    EXPECT_FALSE(fault);
    EXPECT_EQ(manifestText(json::Json(3), manifest_keys::kHash, "f", fault), std::nullopt);
    EXPECT_EQ(fault, "\"hash\" of manifest entry f is not a text");
    manifestText(json::Json(true), manifest_keys::kCompHash, "f", fault);
    EXPECT_EQ(fault, "\"hash\" of manifest entry f is not a text") << "the first fault is kept";

    // Without a "dl" value the entry's own name is the download name.
    EXPECT_EQ(manifestDownloadName(json::Json(), "f"), "f");
    EXPECT_THROW(manifestDownloadName(json::Json(1), "f"), ManifestError);
    EXPECT_THROW(patchTable(json::Json::array(), "f"), ManifestError);
    try {
        readPatchRecord(json::Json{{"filename", "p"}, {"patchHash", kPatch}}, "f");
        // Reached only when nothing was thrown. The record lacks compPatchHash, which has to end
        // in the Error with the fixed text; a field that is present but of the wrong type, such as
        // the filename 1 further down, is a ManifestError instead.
        ADD_FAILURE();
    } catch (const ManifestError&) {
        ADD_FAILURE() << "a missing field is no manifest error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Patch descriptor is not fully qualified; it has missing parameters");
    }
    EXPECT_THROW(readPatchRecord(json::Json{{"filename", 1}, {"patchHash", kPatch}, {"compPatchHash", kComp}}, "f"),
                 ManifestError);
}

TEST(Bsdiff40Format, HeaderWrittenIsTheHeaderRead) {
    // The second new length needs more than 32 bits: cut to 32 bits it would read back as 7.
    for (const Bsdiff40Header h : {Bsdiff40Header{0, 0, 0}, Bsdiff40Header{3, 5, (std::int64_t{1} << 40) + 7}}) {
        std::string patch(kBsdiff40HeaderSize, '\0');
        encodeBsdiff40Header(h, reinterpret_cast<unsigned char*>(patch.data()));
        EXPECT_EQ(patch.substr(0, 8), "BSDIFF40");
        // The header announces 3 + 5 bytes of blocks in the second case, so eight filler bytes
        // follow it and the patch is as long as its header claims.
        patch.append(static_cast<std::size_t>(h.controlLength + h.diffLength), '\0');
        const Bsdiff40Header read = readBsdiff40Header(patch);
        EXPECT_EQ(read.controlLength, h.controlLength);
        EXPECT_EQ(read.diffLength, h.diffLength);
        EXPECT_EQ(read.newLength, h.newLength);
    }
}

}  // namespace
}  // namespace pkv
