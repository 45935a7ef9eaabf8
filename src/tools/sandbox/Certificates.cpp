// SPDX-License-Identifier: Apache-2.0
#include "Certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "errors/Error.h"
#include "platform/FileSystem.h"

namespace pkv::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr long kCaDays = 3650;
constexpr long kServerDays = 825;
// A server certificate lasts 825 days, so a start on day 820, with 5 days left, makes a new set,
// while one on day 800 keeps the old.
constexpr long kRenewBeforeSeconds = 7L * 86400;

// These deleters let unique_ptr release OpenSSL objects, so an exception from fail leaks neither
// keys nor certificates.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("certificates: " + what); }

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot make a P-256 key");
    return key;
}

// X509_add_ext stores its own copy, so the extension is freed here; -1 appends it after those
// already present.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) fail(std::string("cannot make extension ") + OBJ_nid2sn(nid));
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is self-signed: its own name, context and key stand in for
// the issuer's. The steps build on each other: the public key must be set before the key
// identifier is hashed from it, and signing comes last because the signature covers all the fields
// before it.
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa) {
    Cert cert(X509_new());
    if (!cert) fail("out of memory");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("no random bytes");
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);

    // Starts an hour in the past, so a client whose clock runs slightly behind does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), (isCa ? kCaDays : kServerDays) * 86400L);
    X509_set_pubkey(cert.get(), key);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Pellwick Oskaval Sandbox"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // The name is copied, so the subject entries must be complete before this line.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    if (isCa) {
        // With pathlen:0 this CA can sign server certificates but no further CA below it.
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        // TLS clients match the host against these names rather than the CN, and an IP address
        // needs an entry of its own kind.
        addExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
        // Taken from the issuer's subject key identifier, which is why the CA branch adds one.
        addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) fail("cannot sign");
    return cert;
}

// Replaces the file as a whole, so a reader never sees half a file; `write` puts the PEM text in a
// memory BIO.
void writeAtomically(const std::string& path, ReplaceOptions::Mode mode, const std::function<bool(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), BIO_free);
    if (!text || !write(text.get())) fail("cannot write " + path);
    char* data = nullptr;
    long size = BIO_get_mem_data(text.get(), &data);
    try {
        ReplaceOptions options;
        options.mode = mode;
        ReplacementFile out(path, options);
        out.write(data, static_cast<std::size_t>(size));
        out.commit();
    } catch (const FileSystemError& e) {
        fail("cannot write " + path + " (" + e.what() + ")");
    }
}

// A file that is missing and one that does not parse both give null.
Cert readCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return c;
}

Key readKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    Key k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return k;
}

// Valid for at least a week more, issued by this CA, and made for this key.
bool stillGood(X509* cert, EVP_PKEY* key, X509* ca) {
    time_t soon = std::time(nullptr) + kRenewBeforeSeconds;
    // X509_cmp_time returns 0 on error and -1 when the time is not later, so an unreadable date
    // counts as expired.
    if (X509_cmp_time(X509_get0_notAfter(cert), &soon) <= 0) return false;
    if (X509_check_private_key(cert, key) != 1) return false;
    // A null CA skips the issuer test; the CA certificate itself is checked that way.
    if (ca) {
        EVP_PKEY* caPub = X509_get0_pubkey(ca);
        if (!caPub || X509_verify(cert, caPub) != 1) return false;
    }
    return true;
}

}  // namespace

// Only builds the paths; it neither creates the directory nor looks for the files.
CertificatePaths CertificatePaths::in(const std::string& stateDir) {
    fs::path d(stateDir);
    return {(d / "ca.pem").string(), (d / "ca.key").string(), (d / "server.pem").string(), (d / "server.key").string()};
}

bool ensureCertificates(const CertificatePaths& paths) {
    Cert ca = readCert(paths.caCert);
    Key caKey = readKey(paths.caKey);
    Cert server = readCert(paths.serverCert);
    Key serverKey = readKey(paths.serverKey);
    if (ca && caKey && server && serverKey && stillGood(ca.get(), caKey.get(), nullptr) &&
        stillGood(server.get(), serverKey.get(), ca.get())) {
        return false;
    }

    caKey = makeKey();
    ca = makeCert(caKey.get(), "Pellwick Oskaval Sandbox CA", nullptr, nullptr, true);
    serverKey = makeKey();
    server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false);

    constexpr auto kSecret = ReplaceOptions::Mode::OwnerOnly, kPublic = ReplaceOptions::Mode::OfTarget;
    writeAtomically(paths.caKey, kSecret, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    writeAtomically(paths.serverKey, kSecret, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    writeAtomically(paths.serverCert, kPublic, [&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
    // The CA goes last: a launcher that sees the new CA finds a server certificate signed by it.
    writeAtomically(paths.caCert, kPublic, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
    return true;
}

}  // namespace pkv::sandbox
