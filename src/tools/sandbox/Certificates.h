// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace pkv::sandbox {

// Where the sandbox's TLS files lie in its state directory.
struct CertificatePaths {
    std::string caCert;      // "ca.pem": the CA a client trusts
    std::string caKey;       // "ca.key"
    std::string serverCert;  // "server.pem": localhost and 127.0.0.1, signed by the CA
    std::string serverKey;   // "server.key"

    static CertificatePaths in(const std::string& stateDir);
};

// Makes a CA and a server certificate for localhost/127.0.0.1 unless valid ones are already there
// (reused so that a launcher built against the CA file keeps trusting restarts). Keys are written
// owner-only; every file is replaced atomically. Throws std::runtime_error on failure.
// Returns true when new certificates were made.
bool ensureCertificates(const CertificatePaths& paths);

}  // namespace pkv::sandbox
