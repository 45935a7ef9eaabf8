// SPDX-License-Identifier: Apache-2.0
// The Ed25519 keys of signed releases, over OpenSSL's EVP interface (Ed25519 signs the message itself:
// no digest is named).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/FileSystem.h"
#include "releasesig/SignedRelease.h"

namespace pkv {
namespace {

// Loads, makes and writes Ed25519 keys, and signs and verifies messages with them. Every route to
// a key ends in a shared EVP_PKEY handle that is checked or created as Ed25519, so signing and
// verifying need not look at the type again. A public key also carries its base64 text, produced
// by one encoder whatever the key was read from. Key failures surface as ReleaseKeyError, while
// verifying answers false instead.
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
// What every Ed25519 public key's base64 PEM text starts with: the DER of its algorithm.
constexpr std::string_view kEd25519PublicKeyPrefix = "MCowBQYDK2VwAyEA";
// The encoded key is 44 bytes of DER: 14 groups of three and two bytes over make 15 groups of four
// characters, 60 in all, ending in one "=".
constexpr std::size_t kPublicKeyTextSize = 60;

// Takes ownership of the key. Copies of a key object share this one handle, and the last of them
// frees it.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// OpenSSL's error queue is per thread and read by the TLS code too: a failure handled here leaves nothing in it.
struct ClearErrors {
    // Runs on a return and on a throw alike. Methods declare it first so that it is destroyed
    // last, after the other locals.
    ~ClearErrors() { ERR_clear_error(); }
};

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string typeName(const EVP_PKEY* key) {
    const char* name = EVP_PKEY_get0_type_name(key);
    // A std::string cannot be built from a null pointer, so a missing name gets words that still
    // fit the error sentence.
    return name ? name : "of an unknown type";
}

// The file's bytes; throws ReleaseKeyError saying why there are none.
std::string keyFileBytes(const std::string& path, const std::string& what) {
    // With an error code, status() reports instead of throwing. Only the two cases named below are
    // settled here; any other trouble is left for the read to report.
    std::error_code ec;
    auto type = std::filesystem::status(path, ec).type();
    if (type == std::filesystem::file_type::not_found) throw ReleaseKeyError(what + " " + path + ": no such file");
    if (type == std::filesystem::file_type::directory)
        throw ReleaseKeyError(what + " " + path + ": is a directory, not a key file");
    try {
        return readWholeFile(path);
    } catch (const FileSystemError& e) {
        throw ReleaseKeyError(what + ": " + e.what());
    }
}

// The BIO reads the string's own memory without copying it, so the string must stay alive and
// unchanged as long as the BIO. Callers keep it in a local declared before the BIO.
Bio memoryBio(const std::string& bytes) { return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); }

std::string publicKeyText(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the output itself, which is why it is released
    // with OPENSSL_free below.
    int size = i2d_PUBKEY(key, &der);
    if (size <= 0) throw ReleaseKeyError("the public key cannot be encoded");
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 44 bytes give (44 + 2) / 3
    // * 4 = 60 characters and a buffer of 61. The resize then drops the NUL.
    std::string out(static_cast<std::size_t>((size + 2) / 3 * 4) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, size);
    OPENSSL_free(der);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// A passphrase is never asked for: an encrypted key file is one that cannot be used unattended.
int noPassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative length makes the PEM read fail. The flag lets the caller tell this failure from a
    // file without a key.
    return -1;
}

}  // namespace

// Private, so that text_ stays the encoding of key_: each caller passes the publicKeyText of the
// same key.
ReleasePublicKey::ReleasePublicKey(std::shared_ptr<evp_pkey_st> key, std::string text)
    : key_(std::move(key)), text_(std::move(text)) {}

// Narrows the text in steps: its shape, its base64, its DER, the key's type, and last a comparison
// with the text the key encodes to. Each failure gives the same message.
ReleasePublicKey ReleasePublicKey::fromText(std::string_view base64) {
    ClearErrors clear;
    // Quotes at most 64 characters, enough to show that the text is too long without repeating all
    // of it.
    const std::string refusal = "\"" + std::string(base64.substr(0, kPublicKeyTextSize + 4)) +
                                "\" is not an Ed25519 public key: give the base64 line between the armour lines of "
                                "`openssl pkey -pubout` (MCowBQYDK2VwAyEA followed by 44 characters)";
    // EVP_DecodeBlock tolerates surrounding white space, so the characters are checked first. The
    // first 59 must be plain base64 and the last "=", which leaves exactly one padding sign.
    if (base64.size() != kPublicKeyTextSize || !base64.starts_with(kEd25519PublicKeyPrefix) || base64.back() != '=' ||
        base64.substr(0, kPublicKeyTextSize - 1)
                .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789+/") != std::string_view::npos) {
        throw ReleaseKeyError(refusal);
    }
    unsigned char der[kPublicKeyTextSize];
    int size =
        EVP_DecodeBlock(der, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    if (size != 45) throw ReleaseKeyError(refusal);  // 44 bytes of DER and the one byte the "=" stands for
    const unsigned char* p = der;
    // The length of 44 leaves out the padding byte. The call moves p past what it parsed, so p
    // shows below whether any bytes were left over.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, 44);
    if (!key) throw ReleaseKeyError(refusal);
    // Owned before the next check, so that a throw from there on frees the key.
    auto held = owned(key);
    if (p != der + 44 || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) throw ReleaseKeyError(refusal);
    std::string text = publicKeyText(key);
    // The last character before "=" has two bits that no byte uses, so four spellings decode to
    // the same 44 bytes. Only the one with those bits zero, as the encoder writes it, is taken.
    if (text != base64) throw ReleaseKeyError(refusal);  // one text per key
    return ReleasePublicKey(held, text);
}

ReleasePublicKey ReleasePublicKey::fromPemFile(const std::string& path) {
    ClearErrors clear;
    const std::string what = "release key";
    std::string bytes = keyFileBytes(path, what);
    Bio bio = memoryBio(bytes);
    bool asked = false;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, &asked);
    if (!key) {
        // Looked at only after the read failed, to give a more useful message. The ending also
        // matches armour lines such as "BEGIN ENCRYPTED PRIVATE KEY".
        if (bytes.find("PRIVATE KEY-----") != std::string::npos)
            throw ReleaseKeyError(what + " " + path +
                                  ": holds a private key; give its public key (openssl pkey -in KEY -pubout)");
        throw ReleaseKeyError(what + " " + path + ": no PEM public key in it");
    }
    auto held = owned(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519)
        throw ReleaseKeyError(what + " " + path + ": the key is " + typeName(key) + ", not Ed25519");
    return ReleasePublicKey(held, publicKeyText(key));
}

// A signature of the wrong length and a failure inside OpenSSL both give false, so the caller
// cannot tell them from a signature that does not fit.
bool ReleasePublicKey::verifies(std::string_view message, std::string_view signature) const {
    ClearErrors clear;
    if (signature.size() != kEd25519SignatureBytes) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return false;
    // The call returns 0 for a mismatch and may return a negative number for an error, so the
    // result is compared with 1 and not used as a truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

ReleaseSigningKey::ReleaseSigningKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

ReleaseSigningKey ReleaseSigningKey::fromPemFile(const std::string& path) {
    ClearErrors clear;
    const std::string what = "signing key";
    std::string bytes = keyFileBytes(path, what);
    Bio bio = memoryBio(bytes);
    bool asked = false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, &asked);
    if (!key) {
        // Tested before the armour lines: the file does hold a private key, and "no PEM private
        // key in it" would mislead.
        if (asked)
            throw ReleaseKeyError(what + " " + path +
                                  ": encrypted with a passphrase, which is never asked for; give an unencrypted key");
        if (bytes.find("PUBLIC KEY-----") != std::string::npos)
            throw ReleaseKeyError(what + " " + path + ": holds a public key; signing needs the private key");
        throw ReleaseKeyError(what + " " + path +
                              ": no PEM private key in it (make one with openssl genpkey -algorithm ed25519)");
    }
    auto held = owned(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519)
        throw ReleaseKeyError(what + " " + path + ": the key is " + typeName(key) +
                              ", not Ed25519 (make one with openssl genpkey -algorithm ed25519)");
    return ReleaseSigningKey(held);
}

ReleaseSigningKey ReleaseSigningKey::generate() {
    ClearErrors clear;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Starts as null so that EVP_PKEY_keygen allocates the key.
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        throw ReleaseKeyError("an Ed25519 key cannot be made");
    return ReleaseSigningKey(owned(key));
}

// The 32 bytes are the private key itself, not input to a random generator: the same bytes give
// the same key and, as Ed25519 is deterministic, the same signatures.
ReleaseSigningKey ReleaseSigningKey::fromSeed(std::string_view seed32) {
    ClearErrors clear;
    if (seed32.size() != kEd25519KeyBytes) throw ReleaseKeyError("an Ed25519 private key is 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed32.data()), seed32.size());
    if (!key) throw ReleaseKeyError("an Ed25519 key cannot be made");
    return ReleaseSigningKey(owned(key));
}

std::string ReleaseSigningKey::pem() const {
    ClearErrors clear;
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is named, so the PEM is unencrypted. fromPemFile depends on that, since it refuses
    // a key that needs a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw ReleaseKeyError("the signing key cannot be written");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer belongs to the BIO, so the bytes are copied out before the BIO is freed at
    // the return.
    return std::string(data, static_cast<std::size_t>(size));
}

// Rebuilds the key from its 32 raw public bytes, so the result holds a separate handle without the
// private half.
ReleasePublicKey ReleaseSigningKey::publicKey() const {
    ClearErrors clear;
    unsigned char raw[kEd25519KeyBytes];
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &size) != 1 || size != kEd25519KeyBytes)
        throw ReleaseKeyError("the public key cannot be taken from the signing key");
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, size);
    if (!key) throw ReleaseKeyError("the public key cannot be taken from the signing key");
    auto held = owned(key);
    return ReleasePublicKey(held, publicKeyText(key));
}

std::string ReleaseSigningKey::sign(std::string_view message) const {
    ClearErrors clear;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::string signature(kEd25519SignatureBytes, '\0');
    std::size_t size = signature.size();
    // Signing takes the whole message in one call, as Ed25519 has no piecewise form in this
    // interface.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        size != kEd25519SignatureBytes) {
        throw ReleaseKeyError("signing failed");
    }
    return signature;
}

}  // namespace pkv
