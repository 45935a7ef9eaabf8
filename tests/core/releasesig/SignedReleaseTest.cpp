// SPDX-License-Identifier: Apache-2.0
// The signed release document's one form, the checks a release must pass, and the key files an operator
// brings (made with the openssl program, as the README tells them to).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "releasesig/SignedRelease.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Takes a signed release document through signing, reading and checking, then the key classes
// through files made by the openssl program. The release tests share kManifest and kExpires: a
// document is signed over the manifest's SHA-256 and the expiry, read back, altered as text, and
// handed to checkSignedRelease with a chosen moment, so the real clock plays no part. A refusal
// comes as an exception, and the tests look at which check refused and at part of its reason. In
// the tables each row is one input, and SCOPED_TRACE names the row that failed.
const std::string kManifest = "{\n \"PKVEngine\": {\"only\": [\"linux\"]}\n}\n";
// Seconds since 1970, here 1938081600. The parsed value is dereferenced at once, so the text must
// be one that parseUtcText takes. The expected messages further down spell out this same moment
// and have to change with it.
const std::int64_t kExpires = *parseUtcText("2031-06-01T12:00:00Z");

// The checks take a clock's time point while the tests count in whole seconds, so that kExpires -
// 1 and kExpires can stand for the last good moment and the first bad one.
Clock::time_point at(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

// Binary mode keeps the bytes as they are on disk, which the comparison with the armoured PEM text
// needs. A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs the openssl program quietly; true when it succeeded.
bool openssl(const std::string& arguments) {
    // The arguments pass through the shell, so a path with a space in it must come already quoted.
    // Only the error output is dropped; a status other than 0 counts as failure.
    return std::system(("openssl " + arguments + " 2>/dev/null").c_str()) == 0;
}

// Changes the first occurrence only. When `from` is missing the test is marked failed and the text
// comes back unchanged: without that, a row could quietly try the unaltered document, and
// replace() would throw on npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Pins the exact bytes of a document, then that reading gives back the fields that were signed,
// and last how checkSignedRelease picks among several keys.
TEST(SignedRelease, DocumentIsTheOneFormAndVerifiesWithItsOwnKeyOnly) {
    const auto key = ReleaseSigningKey::generate(), other = ReleaseSigningKey::generate();
    const std::string digest = sha256Hex(kManifest);
    const std::string doc = key.signRelease(42, kExpires, digest);
    // The signed part ends just before the signature line, whose value differs with each generated
    // key. Cutting there leaves text that can be compared in full.
    EXPECT_EQ(doc.substr(0, doc.rfind("signature ")),
              "pellwick-signed-release 1\nrelease 42\nexpires "
              "2031-06-01T12:00:00Z\nmanifest-sha256 " +
                  digest + "\n");
    // The last line is "signature " (10 characters), 128 hex digits for the 64 bytes of an Ed25519
    // signature, and one line feed. Nothing may follow it.
    EXPECT_EQ(doc.size(), doc.rfind("signature ") + 10 + 128 + 1) << doc;

    SignedRelease read = readSignedRelease(doc);
    EXPECT_EQ(read.release, 42u);
    EXPECT_EQ(read.expires, kExpires);
    EXPECT_EQ(read.manifestSha256, digest);
    // signedPart has to be the document's own bytes up to the signature line, line feed included,
    // because the signature is verified over exactly these bytes.
    EXPECT_EQ(read.signedPart, doc.substr(0, doc.rfind("signature ")));
    EXPECT_TRUE(key.publicKey().verifies(read.signedPart, read.signature));
    EXPECT_FALSE(other.publicKey().verifies(read.signedPart, read.signature));

    // Rolling a key over: a build with both keys takes a release signed with either, and says which.
    const auto now = at(kExpires - 1);
    // `key` is the position in the list given, not an identity: the signing key stands second here
    // and gives 1, and first in the next call and gives 0. The 42 passed there as the highest
    // accepted release equals the document's own, which is still taken.
    EXPECT_EQ(checkSignedRelease(doc, kManifest, {other.publicKey(), key.publicKey()}, now, std::nullopt).key, 1u);
    EXPECT_EQ(checkSignedRelease(doc, kManifest, {key.publicKey(), other.publicKey()}, now, 42).key, 0u);
    try {
        checkSignedRelease(doc, kManifest, {other.publicKey()}, now, std::nullopt);
        FAIL() << "a release signed with another key was taken";
    } catch (const ReleaseRefusedError& e) {
        // The document is well formed, unexpired and fits the manifest, so the signature is the
        // one thing left that can refuse it.
        EXPECT_EQ(e.check(), ReleaseCheck::Signature);
        EXPECT_STREQ(e.what(),
                     "Release refused by the signature check: the signature fits none of the 1 release key(s)");
    }
}

// Every change to a signed document, and every way of writing a field but the one, is refused by the
// reader or by the signature: nothing but the one form of the signed fields passes.
TEST(SignedRelease, ReaderTakesTheOneFormAlone) {
    // A fixed seed gives the same key on every run, and Ed25519 signatures are deterministic, so
    // the document altered below has the same bytes each time.
    const auto key = ReleaseSigningKey::fromSeed(std::string(32, '\x11'));
    const std::string digest = sha256Hex(kManifest);
    const std::string doc = key.signRelease(42, kExpires, digest);
    const std::string signatureLine = doc.substr(doc.rfind("signature "));
    // A document whose signed lines are `lines`, with the signature of the original.
    auto with = [&](const std::string& lines) { return lines + signatureLine; };
    auto crlf = [](std::string text) {
        // After the insertion the line feed sits at at + 1, so the search goes on from at + 2.
        // Starting any earlier would find the same line feed again and never end.
        for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
        return text;
    };
    const std::string header = "pellwick-signed-release 1\n", release = "release 42\n",
                      expires = "expires 2031-06-01T12:00:00Z\n", sha = "manifest-sha256 " + digest + "\n";
    // Each row breaks one rule of the form. The bounds are tried from just outside:
    // 9223372036854775808 is 2^63, one more than the largest number allowed, and the short
    // signature has lost two digits and keeps 126.
    struct Case {
        const char* what;
        std::string bytes;
        std::string why;  // a part of the reader's reason
    } cases[] = {
        {"nothing", "", "empty"},
        {"an HTML error page", "<html><body>Not Found</body></html>\n", "line 1: not a signed release document"},
        {"another format version", replaced(doc, "release 1\n", "release 2\n"), "another version of the format"},
        {"no line feed at the end", doc.substr(0, doc.size() - 1), "does not end with a line feed"},
        {"CR LF line ends", crlf(doc), "its lines end in CR LF"},
        {"one CR LF line end", replaced(doc, "42\n", "42\r\n"), "its lines end in CR LF"},
        {"a line after the signature", doc + "comment yes\n", "has 6 lines"},
        {"an empty line at the end", doc + "\n", "has 6 lines"},
        {"the expiry left out", with(header + release + sha), "has 4 lines"},
        {"two fields swapped", with(header + expires + release + sha), "line 2: \"release\" expected"},
        {"a field twice", with(header + release + release + sha), "line 3: \"expires\" expected"},
        {"release 0", with(header + "release 0\n" + expires + sha), "line 2: the release number"},
        {"a leading zero", with(header + "release 042\n" + expires + sha), "line 2: the release number"},
        {"a sign", with(header + "release +42\n" + expires + sha), "line 2: the release number"},
        {"a negative number", with(header + "release -42\n" + expires + sha), "line 2: the release number"},
        {"above 2^63 - 1", with(header + "release 9223372036854775808\n" + expires + sha), "line 2: the release"},
        {"far above", with(header + "release 99999999999999999999999\n" + expires + sha), "line 2: the release"},
        {"a space after the number", with(header + "release 42 \n" + expires + sha), "line 2: the value holds"},
        {"two spaces before it", with(header + "release  42\n" + expires + sha), "line 2: the value holds"},
        {"a tab", with(header + "release\t42\n" + expires + sha), "line 2: \"release\" expected"},
        {"a day that does not exist", with(header + release + "expires 2031-02-29T12:00:00Z\n" + sha), "line 3"},
        {"hour 24", with(header + release + "expires 2031-06-01T24:00:00Z\n" + sha), "line 3"},
        {"a leap second", with(header + release + "expires 2031-06-30T23:59:60Z\n" + sha), "line 3"},
        {"before 1970", with(header + release + "expires 1969-12-31T23:59:59Z\n" + sha), "line 3"},
        {"a zone other than Z", with(header + release + "expires 2031-06-01T12:00:00+00:00\n" + sha), "line 3"},
        {"fractions of a second", with(header + release + "expires 2031-06-01T12:00:00.5Z\n" + sha), "line 3"},
        {"a lowercase z", with(header + release + "expires 2031-06-01T12:00:00z\n" + sha), "line 3"},
        {"seconds since the epoch", with(header + release + "expires 1938081600\n" + sha), "line 3"},
        {"an uppercase digest", with(header + release + expires + "manifest-sha256 " + std::string(64, 'A') + "\n"),
         "line 4"},
        {"a short digest", with(header + release + expires + "manifest-sha256 " + digest.substr(1) + "\n"), "line 4"},
        {"an uppercase signature", header + release + expires + sha + "signature " + std::string(128, 'F') + "\n",
         "line 5"},
        {"a short signature", doc.substr(0, doc.size() - 3) + "\n", "line 5"},
        {"more than 1024 bytes", header + release + expires + sha + "signature " + std::string(1024, 'a') + "\n",
         "longer than 1024 bytes"},
    };
    // The same bytes go first to the reader alone and then to the whole check, which must report
    // the reader's complaint as its own Document refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            readSignedRelease(c.bytes);
            ADD_FAILURE() << "read";
        } catch (const SignedReleaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
        try {
            // One minute before the expiry and with the right manifest and key, so that no other
            // check has a reason to refuse. Many rows also carry a signature that no longer fits;
            // Document as the answer shows that the form is judged before the signature.
            checkSignedRelease(c.bytes, kManifest, {key.publicKey()}, at(kExpires - 60), std::nullopt);
            ADD_FAILURE() << "taken";
        } catch (const ReleaseRefusedError& e) {
            EXPECT_EQ(e.check(), ReleaseCheck::Document);
            EXPECT_NE(std::string(e.what()).find("Release refused by the signed document check: malformed: "),
                      std::string::npos)
                << e.what();
        }
    }
    // Fields that read but are not the ones signed: the signature no longer fits.
    std::string otherSignature = doc;
    // The last character is the line feed, so size() - 2 is the last digit of the signature. It is
    // swapped for another valid digit: the line keeps its form and only the signature's value is
    // wrong.
    otherSignature[doc.size() - 2] = doc[doc.size() - 2] == '0' ? '1' : '0';
    for (const std::string& changed :
         {replaced(doc, "release 42\n", "release 43\n"), replaced(doc, "T12:00:00Z", "T12:00:01Z"), otherSignature}) {
        SCOPED_TRACE(changed);
        // Shows that the reader by itself does not vouch for a document: it takes these altered
        // fields, and only the signature check that follows turns them down.
        EXPECT_NO_THROW(readSignedRelease(changed));
        try {
            checkSignedRelease(changed, kManifest, {key.publicKey()}, at(kExpires - 60), std::nullopt);
            ADD_FAILURE() << "taken";
        } catch (const ReleaseRefusedError& e) {
            EXPECT_EQ(e.check(), ReleaseCheck::Signature);
        }
    }
    // The largest fields there are read and write back to the same bytes.
    const std::string largest = key.signRelease(kMaxReleaseNumber, *parseUtcText("9999-12-31T23:59:59Z"), digest);
    EXPECT_EQ(readSignedRelease(largest).release, kMaxReleaseNumber);
    // The signer keeps to limits the reader also has, so it throws instead of putting out a
    // document that could not be read back: release numbers start at 1 and the digest must be a
    // full SHA-256 in hex.
    EXPECT_THROW(key.signRelease(0, kExpires, digest), SignedReleaseError);
    EXPECT_THROW(key.signRelease(1, kExpires, "ABC"), SignedReleaseError);
}

// A genuine document for another manifest, an expired one and an older one each fail their own check, at
// the moment the rule says.
TEST(SignedRelease, ChecksRefuseAtTheirBoundaries) {
    const auto key = ReleaseSigningKey::generate();
    const std::string doc = key.signRelease(42, kExpires, sha256Hex(kManifest));
    std::string oneByteChanged = kManifest;
    // Index 5 is the K of PKVEngine. Flipping its lowest bit makes it a J, so the manifest keeps
    // its length and differs in a single bit.
    oneByteChanged[5] ^= 1;
    // `highest` is the newest release already accepted, nullopt when there is none, and `refusal`
    // is nullopt when the document must be taken. The expiry is exclusive: kExpires - 1 passes and
    // kExpires is refused. The last row breaks two rules at once and so pins the order, expiry
    // before release number.
    struct Case {
        const char* what;
        std::string manifest;
        std::int64_t now;
        std::optional<std::uint64_t> highest;
        std::optional<ReleaseCheck> refusal;
        std::string why;
    } cases[] = {
        {"taken", kManifest, kExpires - 1, std::nullopt, std::nullopt, ""},
        {"one byte of the manifest changed", oneByteChanged, kExpires - 1, std::nullopt, ReleaseCheck::ManifestDigest,
         "the manifest's SHA-256 is " + sha256Hex(oneByteChanged) + ", the signed release names " +
             sha256Hex(kManifest)},
        {"a line feed added to the manifest", kManifest + "\n", kExpires - 1, std::nullopt,
         ReleaseCheck::ManifestDigest, ""},
        {"at the moment it expires", kManifest, kExpires, std::nullopt, ReleaseCheck::Expiry,
         "release 42 expired at 2031-06-01T12:00:00Z (now 2031-06-01T12:00:00Z)"},
        {"long after", kManifest, kExpires + 86400 * 400, std::nullopt, ReleaseCheck::Expiry, "(now 2032-07-05"},
        {"the release the installation took last", kManifest, kExpires - 1, 42, std::nullopt, ""},
        {"a newer one than it took", kManifest, kExpires - 1, 41, std::nullopt, ""},
        {"an older one", kManifest, kExpires - 1, 43, ReleaseCheck::ReleaseNumber,
         "release 42 is older than release 43, which this installation has accepted"},
        {"expired and older: the expiry is said", kManifest, kExpires, 43, ReleaseCheck::Expiry, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            auto accepted = checkSignedRelease(doc, c.manifest, {key.publicKey()}, at(c.now), c.highest);
            // Reached only when nothing was thrown, so a row that names a refusal fails here.
            EXPECT_FALSE(c.refusal) << "taken";
            EXPECT_EQ(accepted.document.release, 42u);
        } catch (const ReleaseRefusedError& e) {
            // ASSERT leaves the test when a row that should pass was refused; the next line would
            // otherwise dereference an empty optional.
            ASSERT_TRUE(c.refusal) << e.what();
            EXPECT_EQ(e.check(), *c.refusal);
            // An empty `why` is found in every reason, so such rows check only which check
            // refused.
            EXPECT_NE(e.reason().find(c.why), std::string::npos) << e.reason();
        }
    }
}

// Both directions in one table. 2147483648 is 2^31, one more than a signed 32-bit count can hold,
// and 2000 is a leap year where 2100 is not, since a century needs to be divisible by 400.
TEST(SignedRelease, UtcTimesReadAndWriteOneWay) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T23:59:59Z", 951868799},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2100-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-00-10T00:00:00Z", std::nullopt},
        {"2025-01-00T00:00:00Z", std::nullopt},
        {"2025-01-01T00:60:00Z", std::nullopt},
        {"2025-1-01T00:00:00Z", std::nullopt},
        {"2025-01-01 00:00:00Z", std::nullopt},
        {" 2025-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseUtcText(c.text), c.seconds);
        // Only a text that parsed can be written back. It must come out character for character,
        // so each moment has one spelling.
        if (c.seconds) {
            EXPECT_EQ(utcText(*c.seconds), c.text);
        }
    }
}

// The key files an operator may hand over, each refused with what is wrong with it; the good ones read
// as the openssl program wrote them.
TEST(ReleaseKeys, KeyFilesAreTakenOrRefusedWithTheReason) {
    test::TempDir dir;
    // The space in the names is deliberate: it shows that a path with one works when reading a key
    // and appears whole in the refusal.
    const std::string ed = dir.file("release key.pem"), pub = dir.file("release key.pub.pem");
    const std::string rsa = dir.file("rsa.pem"), rsaPub = dir.file("rsa.pub.pem"), locked = dir.file("locked.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm ed25519 -out '" + ed + "'"));
    ASSERT_TRUE(openssl("pkey -in '" + ed + "' -pubout -out '" + pub + "'"));
    // A well-formed key of the wrong algorithm, to be refused for its type and not as unreadable.
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + rsa + "'"));
    ASSERT_TRUE(openssl("pkey -in '" + rsa + "' -pubout -out '" + rsaPub + "'"));
    // The same Ed25519 key under a passphrase. It must be refused with a reason, as stopping to
    // ask for the passphrase would hang a run without a terminal.
    ASSERT_TRUE(openssl("pkey -in '" + ed + "' -aes256 -passout pass:secret -out '" + locked + "'"));
    const std::string garbage = dir.write("notes.txt", "this is not a key\n");

    // The public key's text is the line between its armour lines, the form the build setting takes.
    const auto signing = ReleaseSigningKey::fromPemFile(ed);
    const auto publicKey = ReleasePublicKey::fromPemFile(pub);
    std::string pem = readAll(pub);
    EXPECT_EQ("-----BEGIN PUBLIC KEY-----\n" + publicKey.text() + "\n-----END PUBLIC KEY-----\n", pem);
    // The private file alone yields the same public key that openssl derived from it, and
    // fromText() and text() undo each other.
    EXPECT_EQ(signing.publicKey().text(), publicKey.text());
    EXPECT_EQ(ReleasePublicKey::fromText(publicKey.text()).text(), publicKey.text());
    EXPECT_TRUE(publicKey.verifies("signed", signing.sign("signed")));
    EXPECT_FALSE(publicKey.verifies("signed!", signing.sign("signed")));
    // What pem() writes must be a file that fromPemFile() takes, with the same key in it.
    EXPECT_EQ(ReleaseSigningKey::fromPemFile(dir.write("written.pem", signing.pem())).publicKey().text(),
              publicKey.text());

    // Each file is offered both as a signing key and as a public key, with one expected reason for
    // each, because mixing up the two halves of a pair is an error the message has to explain.
    struct Case {
        std::string file;
        std::string signingWhy, publicWhy;  // "": taken
    } cases[] = {
        {dir.file("missing.pem"), "no such file", "no such file"},
        {ed, "", "holds a private key; give its public key (openssl pkey -in KEY -pubout)"},
        {pub, "holds a public key; signing needs the private key", ""},
        {rsa, "the key is RSA, not Ed25519", "holds a private key"},
        {rsaPub, "holds a public key", "the key is RSA, not Ed25519"},
        {locked, "encrypted with a passphrase, which is never asked for", "holds a private key"},
        {garbage, "no PEM private key in it", "no PEM public key in it"},
        {dir.path(), "is a directory", "is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Both stay empty unless the matching load throws, and that is how refusedWith tells a key
        // that was taken.
        std::string signingRefusal, publicRefusal;
        try {
            ReleaseSigningKey::fromPemFile(c.file);
        } catch (const ReleaseKeyError& e) {
            signingRefusal = e.what();
        }
        try {
            ReleasePublicKey::fromPemFile(c.file);
        } catch (const ReleaseKeyError& e) {
            publicRefusal = e.what();
        }
        // "" when taken; otherwise the reason, after the file's name.
        auto refusedWith = [&](const std::string& refusal, const std::string& what, const std::string& why) {
            // rfind with position 0 matches at the start only, so the message has to open with the
            // role and the file, as in "signing key .../rsa.pem: the key is RSA, not Ed25519".
            // Text after the expected reason is allowed.
            return why.empty() ? refusal.empty() : refusal.rfind(what + " " + c.file + ": " + why, 0) == 0;
        };
        EXPECT_TRUE(refusedWith(signingRefusal, "signing key", c.signingWhy)) << "refusal: " << signingRefusal;
        EXPECT_TRUE(refusedWith(publicRefusal, "release key", c.publicWhy)) << "refusal: " << publicRefusal;
    }

    // The build setting's text: the one line of an Ed25519 public key, nothing else. The character before the
    // "=" carries two bits that must be zero, so that each key has one text.
    const std::string text = publicKey.text();
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string nonCanonical = text;
    // The key's 44 DER bytes make 60 base64 characters: 59 is the "=" and 58 the last that carries
    // data. Its lowest two bits are padding, so its place in the alphabet is a multiple of 4, at
    // most 60, and adding 1 stays inside. A lenient decoder would read the same key from the
    // changed text.
    nonCanonical[58] = alphabet[alphabet.find(text[58]) + 1];
    // The line "-----BEGIN PUBLIC KEY-----" and its line feed take 27 characters, so this is the
    // first full 64-character line of the RSA key's body: good base64, but not an Ed25519 key.
    const std::string rsaLine = readAll(rsaPub).substr(27, 64);
    for (const std::string& wrong : {std::string(""), text.substr(1), text + "\n", " " + text, rsaLine, nonCanonical}) {
        SCOPED_TRACE(wrong);
        EXPECT_THROW(ReleasePublicKey::fromText(wrong), ReleaseKeyError);
    }
}

}  // namespace
}  // namespace pkv
