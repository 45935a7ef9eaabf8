// SPDX-License-Identifier: Apache-2.0
#include "support/TlsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace pkv::test {
namespace {

// Runs an HTTPS server on the loopback address inside the test process, which answers from
// registered handlers and can stall, truncate or reset an answer when told to. One thread accepts
// connections and gives each its own thread, which does the handshake and then loops: read a
// request, record it, pick a handler, play its response. mutex_ guards the handlers, the recorded
// requests and the open descriptors. changed_ wakes waiters when a request arrives, a connection
// opens or ends, or the server stops. Certificates are made at run time and signed by a CA shared
// by the whole process.
[[noreturn]] void fail(const std::string& what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error("TlsServer: " + what + (buf[0] ? std::string(": ") + buf : std::string()));
}

std::string lower(std::string s) {
    // The parameter is unsigned because tolower is undefined for negative char values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips spaces and tabs at both ends: " a b " gives b = 1 and e = 3, so substr(1, 3) is "a b". A
// blank string becomes empty.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// ---- Certificates --------------------------------------------------------------------------------------

struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    KeyAndCert() = default;
    KeyAndCert(const KeyAndCert&) = delete;
    KeyAndCert& operator=(const KeyAndCert&) = delete;
    // Owns both pointers, hence no copying. The OpenSSL free functions accept null, so an object
    // that was filled halfway before a failure can still be destroyed.
    ~KeyAndCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) fail(std::string("certificate extension ") + value);
    // X509_add_ext stored a copy, so the local extension is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by the issuer (self-signed when there is none).
void makeCertificate(KeyAndCert& out, const std::string& commonName, const KeyAndCert* issuer, bool isCa) {
    out.key = EVP_EC_gen("P-256");
    if (!out.key) fail("key generation");
    out.cert = X509_new();
    if (!out.cert) fail("X509_new");
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(out.cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial is below 2^63 and its DER form needs no extra leading zero
    // byte.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
    BN_free(bn);
    // Valid from an hour ago, which tolerates a small clock difference, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 7L * 24 * 3600);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pellwick Tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // A self-signed certificate is its own issuer, so its subject name must be complete before it
    // is copied as the issuer name.
    X509* issuerCert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert, out.cert, nullptr, nullptr, 0);
    // Order matters here: "hash" is computed from the public key set above, and the authority
    // identifier is taken from the issuer's subject identifier, which for a self-signed
    // certificate is the one added by this line.
    addExtension(out.cert, &ctx, NID_subject_key_identifier, "hash");
    addExtension(out.cert, &ctx, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        addExtension(out.cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(out.cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(out.cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(out.cert, &ctx, NID_key_usage, "critical,digitalSignature");
        addExtension(out.cert, &ctx, NID_ext_key_usage, "serverAuth");
        // Covers both forms of address the server hands out, the IP from url() and the name from
        // localhostUrl(), so host name checks pass for either.
        addExtension(out.cert, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (!X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256())) fail("signing");
}

// The CA every trusted server of this process is signed by, with its PEM in a temporary file.
struct TrustedCa {
    KeyAndCert ca;
    std::string file;
    TrustedCa() {
        makeCertificate(ca, "Pellwick Test CA", nullptr, true);
        std::string pattern = (std::filesystem::temp_directory_path() / "pkv-test-ca-XXXXXX").string();
        // mkstemp replaces the X's in place, so afterwards `pattern` holds the name of the file it
        // created.
        int fd = mkstemp(pattern.data());
        if (fd < 0) throw std::runtime_error("TlsServer: mkstemp failed");
        FILE* f = fdopen(fd, "w");
        if (!f || !PEM_write_X509(f, ca.cert)) fail("writing the CA file");
        // Closes the descriptor from mkstemp too, since fdopen handed it to the stream, and
        // flushes the PEM before a client can read it.
        fclose(f);
        file = pattern;
    }
    ~TrustedCa() { std::remove(file.c_str()); }
};

TrustedCa& trustedCa() {
    // Built on first use and kept until the process exits, when its destructor deletes the PEM
    // file. Servers created later reuse the same CA, so one CA file fits them all.
    static TrustedCa ca;
    return ca;
}

std::mutex& caMutex() {
    static std::mutex m;
    return m;
}

// Server threads write to sockets the peer may have closed: EPIPE must not kill the test process.
void blockSigpipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask belongs to the calling thread, so each server thread has to call this itself. A
    // write to a closed socket then returns an error, which ends that connection.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// ---- Request / Response ----------------------------------------------------------------------------------

std::string Request::path() const { return target.substr(0, target.find('?')); }

// Names are compared without regard to case; when a header is repeated, the first one wins.
std::optional<std::string> Request::header(const std::string& name) const {
    std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == wanted) return v;
    }
    return std::nullopt;
}

Response Response::text(int status, std::string body, std::string contentType) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    // An empty content type leaves the header out altogether.
    if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::redirect(int status, std::string location) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Response Response::rawBytes(std::string bytes) {
    Response r;
    r.kind = Kind::Raw;
    r.raw = std::move(bytes);
    return r;
}

// Serves a document that a client can resume. A range is honoured in the open-ended form
// "bytes=N-", and if If-Range is present it must equal the ETag; otherwise the full body goes out
// with 200.
Response Response::file(const Request& request, std::string body, const std::string& etag) {
    Response r = ok(std::string());
    r.header("ETag", etag);
    auto range = request.header("Range");
    auto ifRange = request.header("If-Range");
    std::size_t from = 0;
    if (range && range->starts_with("bytes=") && range->back() == '-' && (!ifRange || *ifRange == etag)) {
        // Drops the six characters of "bytes=" and the final dash: "bytes=100-" has 10 characters,
        // so substr(6, 3) is "100".
        from = std::stoul(range->substr(6, range->size() - 7));
    }
    // An offset of zero or past the end keeps the full 200 answer. For 250 bytes and from = 100,
    // the header reads "bytes 100-249/250" and 150 bytes remain.
    if (from > 0 && from < body.size()) {
        r.status = 206;
        r.header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                      std::to_string(body.size()));
        body.erase(0, from);
    }
    r.body = std::move(body);
    return r;
}

Response Response::closeBeforeStatus() {
    Response r;
    r.kind = Kind::CloseBeforeStatus;
    return r;
}

Response Response::dropBeforeStatus() {
    Response r;
    r.kind = Kind::DropBeforeStatus;
    return r;
}

Response Response::resetBeforeStatus() {
    Response r;
    r.kind = Kind::ResetBeforeStatus;
    return r;
}

Response& Response::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
Response& Response::withoutContentLength() {
    contentLength = false;
    return *this;
}
Response& Response::closing() {
    closeAfter = true;
    return *this;
}
Response& Response::idleBefore(int ms) {
    idleBeforeMs = ms;
    return *this;
}
Response& Response::idleMidBody(std::size_t afterBytes, int ms) {
    idleAfterBodyBytes = afterBytes;
    idleMidBodyMs = ms;
    return *this;
}
Response& Response::trickle(int msPerByte) {
    trickleMs = msPerByte;
    return *this;
}
// Shares its two fields with resetMidBody, so the later of the two calls decides how the body is
// cut.
Response& Response::closeMidBody(std::size_t afterBytes) {
    cut = Cut::Close;
    cutAfterBodyBytes = afterBytes;
    return *this;
}
Response& Response::resetMidBody(std::size_t afterBytes) {
    cut = Cut::Reset;
    cutAfterBodyBytes = afterBytes;
    return *this;
}

// ---- Server ----------------------------------------------------------------------------------------------

struct TlsServer::Tls {
    SSL_CTX* ctx = nullptr;
    // Freeing a null context does nothing, so this also works when the constructor throws before
    // making one.
    ~Tls() { SSL_CTX_free(ctx); }
};

// The connection's thread keeps a reference to this object, so it must stay at one address until
// that thread is joined. `done` tells the accept thread that joining will not take long.
struct TlsServer::Connection {
    int fd = -1;
    int index = 0;
    std::thread thread;
    std::atomic<bool> done{false};
};

TlsServer::TlsServer() : TlsServer(Options{}) {}

TlsServer::TlsServer(Options options) : options_(options), tls_(std::make_unique<Tls>()) {
    {
        // Servers built at the same time take turns here while they set up the shared CA and their
        // certificates.
        std::lock_guard lock(caMutex());
        TrustedCa& ca = trustedCa();
        KeyAndCert otherCa;
        const KeyAndCert* issuer = &ca.ca;
        // The throwaway CA is not in the CA file, so a client that trusts that file alone rejects
        // this server's certificate.
        if (options_.untrustedCertificate) {
            makeCertificate(otherCa, "Pellwick Untrusted CA", nullptr, true);
            issuer = &otherCa;
        }
        KeyAndCert leaf;
        makeCertificate(leaf, "localhost", issuer, false);
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (!tls_->ctx) fail("SSL_CTX_new");
        SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
        // The context takes its own references to the certificate and key, so `leaf` may go away
        // at the end of this block.
        if (SSL_CTX_use_certificate(tls_->ctx, leaf.cert) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, leaf.key) != 1) {
            fail("loading the server certificate");
        }
    }

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("TlsServer: socket failed");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
    // reads back the one chosen.
    addr.sin_port = 0;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 128) != 0) {
        close(listenFd_);
        throw std::runtime_error("TlsServer: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        close(listenFd_);
        throw std::runtime_error("TlsServer: pipe failed");
    }
    // Started last: the thread uses the context, the listening socket and the pipe, and an
    // exception thrown earlier leaves no thread running.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Shutdown goes in a fixed order. stopping_ is set under the lock, then everything that may be
// blocked is woken: socket calls by shutdown, pauses by changed_, the accept loop's poll by a byte
// in the pipe. The joins happen without mutex_, because the connection threads need it to finish.
TlsServer::~TlsServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes every connection thread blocked in a read or write; each closes its own descriptor.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    char byte = 0;
    (void)!write(wakePipe_[1], &byte, 1);
    // Joined before the connections, since this thread adds to and erases from connections_; after
    // that the list can be walked without the lock. The descriptors it polls are closed last.
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& c : connections_) {
        if (c->thread.joinable()) c->thread.join();
    }
    close(listenFd_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
}

const std::string& TlsServer::caFile() const { return trustedCa().file; }

std::string TlsServer::url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
}

std::string TlsServer::localhostUrl(const std::string& target) const {
    return "https://localhost:" + std::to_string(port_) + target;
}

// The target is matched whole, query included, so "/a" does not answer "/a?x=1". Registering the
// same target again replaces the handler.
void TlsServer::handle(const std::string& target, Handler handler) {
    std::lock_guard lock(mutex_);
    exact_[target] = std::move(handler);
}

void TlsServer::handle(const std::string& target, Response response) {
    // The lambda keeps its own copy and returns a fresh one for each request, so the same answer
    // can be given repeatedly.
    handle(target, [response](const Request&) { return response; });
}

void TlsServer::handlePrefix(const std::string& prefix, Handler handler) {
    std::lock_guard lock(mutex_);
    prefixes_[prefix] = std::move(handler);
}

void TlsServer::handlePrefix(const std::string& prefix, Response response) {
    handlePrefix(prefix, [response](const Request&) { return response; });
}

std::vector<Request> TlsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TlsServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void TlsServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Waits for a total, not for new arrivals: it returns at once if `count` requests are already
// recorded. clearRequests() starts the total again from zero. False means the timeout passed
// first.
bool TlsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Counts from accept to close, so a connection still in its handshake is included.
int TlsServer::openConnections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(openFds_.size());
}

// Sleeps for the given time and returns true, or returns false as soon as the server is stopping.
// Other signals on changed_ do not cut it short, because the predicate looks at stopping_ alone.
bool TlsServer::pause(int ms) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// Joins and drops the connections whose threads are finished, so the list does not grow with every
// client. It takes mutex_, which the caller must not hold.
void TlsServer::reapFinished() {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void TlsServer::acceptLoop() {
    blockSigpipeOnThisThread();
    for (;;) {
        // At the limit the loop stops accepting, and new clients wait in the listen backlog until
        // a connection closes. Zero or less means no limit.
        if (options_.maxConnections > 0) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock,
                          [&] { return stopping_ || static_cast<int>(openFds_.size()) < options_.maxConnections; });
            if (stopping_) return;
        }
        // Blocks without a timeout until a client arrives or the destructor writes to the pipe.
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The waiting client may be gone by now; a failed accept just goes back to polling.
        if (fd < 0) continue;
        reapFinished();
        std::lock_guard lock(mutex_);
        // The destructor may have run its shutdown pass since poll returned. This descriptor was
        // not in openFds_ then, so it is closed here instead of being served.
        if (stopping_) {
            close(fd);
            return;
        }
        // Splits milliseconds into seconds and microseconds: 2500 becomes {2, 500000}. When it
        // runs out, the pending read fails and the connection ends.
        timeval rcv{options_.idleConnectionTimeoutMs / 1000, (options_.idleConnectionTimeoutMs % 1000) * 1000};
        timeval snd{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
        openFds_.insert(fd);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->index = ++accepted_;
        Connection* c = connection.get();
        connections_.push_back(std::move(connection));
        // Started after the object is stored in connections_. The raw pointer stays valid when the
        // list changes, because the list holds owning pointers and not the objects.
        c->thread = std::thread([this, c] {
            blockSigpipeOnThisThread();
            serve(*c);
        });
        changed_.notify_all();
    }
}

Response TlsServer::dispatch(const Request& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // An exact target beats any prefix.
        if (auto it = exact_.find(request.target); it != exact_.end()) {
            handler = it->second;
        } else {
            std::size_t best = 0;
            for (const auto& [prefix, h] : prefixes_) {
                // The longest matching prefix wins: with "/a" and "/a/b" registered, "/a/b/c" goes
                // to "/a/b". Since best starts at 0, `>=` lets an empty prefix serve as a
                // catch-all.
                if (request.target.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
                    best = prefix.size();
                    handler = h;
                }
            }
        }
    }
    if (!handler) return Response::text(404, "not found");
    // Runs on a copy and without the lock, so a handler may block or call requests() and similar
    // methods without a deadlock.
    return handler(request);
}

namespace {

// Buffers decrypted bytes, because TLS reads do not end at line or body boundaries. What is left
// over after one request belongs to the next, so one Wire must serve the whole connection.
class Wire {
public:
    explicit Wire(SSL* ssl) : ssl_(ssl) {}

    bool fill() {
        char chunk[16384];
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        // A close by the peer, a receive timeout and a TLS error all end up here and are treated
        // alike, as the end of input.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // A line without its CRLF; false when the connection ended first.
    bool line(std::string& out) {
        for (;;) {
            auto eol = buffer_.find("\r\n");
            if (eol != std::string::npos) {
                out = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                return true;
            }
            // Gives up once more than 1 MiB is buffered without a line end, so a line cannot grow
            // without bound.
            if (buffer_.size() > (1u << 20) || !fill()) return false;
        }
    }
    bool bytes(std::size_t count, std::string& out) {
        while (buffer_.size() < count) {
            if (!fill()) return false;
        }
        // Appends instead of replacing, which lets the chunks of a chunked body add up in one
        // string.
        out.append(buffer_, 0, count);
        buffer_.erase(0, count);
        return true;
    }
    bool write(const char* data, std::size_t size) {
        while (size > 0) {
            // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
            int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1u << 20)));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool write(const std::string& s) { return write(s.data(), s.size()); }

private:
    SSL* ssl_;
    std::string buffer_;
};

// Fills in one request, with its body, from the wire. False means the connection ended or the
// request was malformed; the caller then closes without answering.
bool readRequest(Wire& wire, Request& request) {
    std::string line;
    do {
        if (!wire.line(line)) return false;
    } while (line.empty());  // stray CRLF between requests
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    // Splits at the first and last space: in "GET /a HTTP/1.1" they are at 3 and 6, so the target
    // is substr(4, 2), "/a". With a single space both searches find the same one and the line is
    // rejected.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
    for (;;) {
        if (!wire.line(line)) return false;
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string::npos) return false;
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    auto te = request.header("Transfer-Encoding");
    // Checked before Content-Length, so chunked coding wins when a request carries both.
    if (te && lower(*te).find("chunked") != std::string::npos) {
        for (;;) {
            if (!wire.line(line)) return false;
            // Parsing stops at the first character that is not a hex digit, so a chunk extension
            // is ignored: "1a;x=1" is 26 bytes.
            std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0) {
                // After the zero chunk, trailer lines are read and dropped up to the blank line,
                // which leaves the buffer at the start of the next request.
                do {
                    if (!wire.line(line)) return false;
                } while (!line.empty());
                return true;
            }
            // The extra line() call consumes the CRLF that follows the chunk's data.
            if (!wire.bytes(size, request.body) || !wire.line(line)) return false;
        }
    }
    if (auto cl = request.header("Content-Length")) {
        return wire.bytes(std::strtoull(cl->c_str(), nullptr, 10), request.body);
    }
    return true;
}

}  // namespace

// Runs a connection from handshake to close. The two flags choose the ending: `reset` aborts the
// TCP connection, `clean` sends a TLS close_notify first, and with neither the socket closes
// without one, which a client can see as a truncated stream.
void TlsServer::serve(Connection& connection) {
    const int fd = connection.fd;
    SSL* ssl = SSL_new(tls_->ctx);
    bool reset = false;
    bool clean = false;
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        ++handshakes_;
        Wire wire(ssl);
        bool keepAlive = true;
        while (keepAlive) {
            Request request;
            request.connection = connection.index;
            if (!readRequest(wire, request)) break;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the handler runs, so a test can wait for a request whose answer
                // is still being held back.
                requests_.push_back(request);
            }
            changed_.notify_all();
            Response response = dispatch(request);

            if (response.idleBeforeMs > 0 && !pause(response.idleBeforeMs)) break;
            if (response.kind == Response::Kind::CloseBeforeStatus) {
                clean = true;
                break;
            }
            if (response.kind == Response::Kind::DropBeforeStatus) break;
            if (response.kind == Response::Kind::ResetBeforeStatus) {
                reset = true;
                break;
            }
            // Raw bytes go out exactly as given, with no header added, and the connection then
            // ends because nothing marks where they stop.
            if (response.kind == Response::Kind::Raw) {
                wire.write(response.raw);
                clean = true;
                break;
            }

            // A HEAD answer carries the same headers, including the length of the body it leaves
            // out, and skips the body cuts.
            const bool isHead = request.method == "HEAD";
            auto connectionHeader = request.header("Connection");
            bool clientCloses =
                (connectionHeader && lower(*connectionHeader) == "close") ||
                (request.version == "HTTP/1.0" && !(connectionHeader && lower(*connectionHeader) == "keep-alive"));
            // Without a length a body ends with the connection.
            bool closeAfter = response.closeAfter || clientCloses || (!response.contentLength && !isHead);

            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                               (response.reason.empty() ? reasonFor(response.status) : response.reason) + "\r\n";
            for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
            // Announces the full length even when the body will be cut, so the client can tell
            // that bytes are missing.
            if (response.contentLength) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            if (response.closeAfter) head += "Connection: close\r\n";
            head += "\r\n";
            if (!wire.write(head)) break;

            const std::string body = isHead ? std::string() : response.body;
            std::size_t end = body.size();
            if (response.cut != Response::Cut::None && !isHead) end = std::min(end, response.cutAfterBodyBytes);
            std::size_t pos = 0;
            bool ok = true;
            while (ok && pos < end) {
                // In pieces, so that what was sent can be counted while a client holds back.
                std::size_t next = std::min(end, pos + (std::size_t{64} << 10));
                // Ends this piece exactly at the idle point, so that the check after the write
                // sees pos equal to it. With 100 bytes and a pause after 10, the pieces are 0-10
                // and, after the pause, 10-100.
                if (response.idleMidBodyMs > 0 && pos < response.idleAfterBodyBytes) {
                    next = std::min(end, response.idleAfterBodyBytes);
                }
                // Trickling overrides the piece size: one pause, then one byte. A stopping server
                // breaks off here.
                if (response.trickleMs > 0) {
                    if (!pause(response.trickleMs)) {
                        ok = false;
                        break;
                    }
                    next = pos + 1;
                }
                ok = wire.write(body.data() + pos, next - pos);
                if (ok) bodyBytesSent_ += next - pos;
                pos = next;
                if (ok && response.idleMidBodyMs > 0 && pos == response.idleAfterBodyBytes && pos < end) {
                    ok = pause(response.idleMidBodyMs);
                }
            }
            if (!ok) break;
            if (response.cut == Response::Cut::Close && !isHead) {
                clean = true;
                break;
            }
            if (response.cut == Response::Cut::Reset && !isHead) {
                // Give the client time to read what was sent: a reset discards data it has not read yet.
                pause(150);
                reset = true;
                break;
            }
            if (closeAfter) {
                clean = true;
                keepAlive = false;
            }
        }
    }
    if (reset) {
        // A zero linger time makes close() send a TCP reset instead of the usual orderly end.
        linger noLinger{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    } else if (clean && ssl) {
        SSL_shutdown(ssl);
    }
    // Does not close the socket: SSL_set_fd leaves the descriptor with the caller, which closes it
    // below.
    SSL_free(ssl);
    {
        std::lock_guard lock(mutex_);
        // Removed and closed under one lock. Otherwise the destructor could call shutdown on a
        // number that the system has already given to another socket.
        openFds_.erase(fd);
        close(fd);
    }
    // A free slot may let the accept loop continue when it waits at the connection limit.
    changed_.notify_all();
    // Must stay the last step, after mutex_ was used for the last time. reapFinished() joins while
    // holding that mutex, so setting this earlier could leave both threads waiting for each other.
    connection.done = true;
}

// Polls about every 5 ms for conditions that have no signal of their own. The predicate is tried
// before the deadline is looked at and once more after it, so even a zero timeout tests it and a
// late success still counts.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pkv::test
