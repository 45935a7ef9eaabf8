// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "support/TlsServer.h"

namespace pkv::test {

// The bytes as one gzip member (RFC 1952), as a web server sends a body under "Content-Encoding: gzip".
std::string gzipCompress(std::string_view bytes);

// A 200 answer whose body is gzip-coded, as a web server compresses a document for a client that asks.
Response gzippedAnswer(const std::string& body);

}  // namespace pkv::test
