#include "http/Http.h"

#include "settings/Settings.h"

namespace pkv::http {

TlsOptions TlsOptions::fromSettings() { return TlsOptions{settings().ExtraCaFile}; }

std::optional<std::string> ResponseHead::header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

FetchResult fetch(const std::string& url, const FetchOptions&) { throw TransportError("HTTP client not built", url); }

PostResult postOnNewConnection(const std::string& host, int port, const std::string& path, const Headers&,
                               const std::string&, const PostOptions&) {
    throw TransportError("HTTP client not built", "https://" + host + ":" + std::to_string(port) + path);
}

std::unique_ptr<Client> makeClient(const ClientOptions&) { throw Error("HTTP client not built"); }

}  // namespace pkv::http
