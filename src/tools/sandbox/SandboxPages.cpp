// SPDX-License-Identifier: Apache-2.0
// What each host serves: its routes and pages.
#include "SandboxPages.h"

#include <httplib.h>

#include "GameContent.h"
#include "SandboxServer.h"
#include "patcher/ReleaseLayout.h"

namespace pkv::sandbox {
namespace {

using Json = nlohmann::ordered_json;

// A 1x1 PNG: the news banner.
const unsigned char kBannerPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                    0x9c, 0x63, 0x68, 0x60, 0xf8, 0xcf, 0x00, 0x00, 0x03, 0x84, 0x01, 0xc2, 0x7d, 0x8f,
                                    0x6c, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Works byte by byte in a single pass, so the ampersand that an escape brings in is never escaped
// again: a<b becomes a&lt;b. The bytes of multi-byte UTF-8 characters match no case and pass
// through unchanged.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// httplib sends a text or JSON answer compressed to a client that asks for it (br where that is asked
// for, else gzip) and plain otherwise; a cache on the way keeps such a document per Accept-Encoding. The
// mirrors' files are bzip2 and go out as they are.
void varyByEncoding(httplib::Response& res) { res.set_header("Vary", "Accept-Encoding"); }

}  // namespace

// Only the title is escaped, in both places it appears. The body goes in verbatim, so a caller
// that puts plain text into it has to escape that text first, as statusPage() does with the
// account descriptions.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title></head>\n<body>\n<h1>" + htmlEscape(title) + "</h1>\n" + body + "\n</body></html>\n";
}

// Built anew for each request, because a port given as 0 is known only once its listener is bound.
// mirrorBase() reaches port(), which locks mutex_, so this must not be called with that mutex
// held. A mirror that is down stays in the list with the port held for it, and a client finds out
// by being refused.
std::string SandboxServer::mirrorListJson() const {
    return Json::array({mirrorBase(HostId::Mirror1), mirrorBase(HostId::Mirror2)}).dump();
}

// An array holding one object, whose keys keep the order written here because Json is the ordered
// variant. The update link leads to the root page that route() gives the web host.
std::string SandboxServer::launcherInfoJson() const {
    return Json::array({Json{{"version", options_.launcherVersion},
                             {"rnotes", "Launcher " + options_.launcherVersion + " from the operator sandbox."},
                             {"update", baseUrl(HostId::Web) + "/"}}})
        .dump();
}

// Writes its own document instead of using page(), which has no place for the body's style. The
// version is read on each request, so a newly published one shows at the next load.
std::string SandboxServer::newsPage() const {
    // Site-relative links of the two kinds the launcher makes absolute, and two it leaves alone.
    // Light text: the launcher shows the page over its dark background.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body style=\"color: #e8e0c8;\">\n"
           "<div style=\"background-image: url('/assets/news-banner.png')\"><h3>Version " +
           std::to_string(published_.load()) +
           " is out</h3></div>\n"
           "<p>The harbour guild has taken over. <a style=\"color: #f0c060;\" href=\"/news/harbour-guild\">Read "
           "more</a></p>\n"
           "<p>Spring festival: <a style=\"color: #f0c060;\" href=\"/news/spring-festival\">all the events</a>.</p>\n"
           "<p><a style=\"color: #f0c060;\" href='/news/single-quoted'>An older story</a> &middot; "
           "<a style=\"color: #f0c060;\" href=\"/forums\">Forums</a></p>\n"
           "</body></html>\n";
}

std::string SandboxServer::statusPage() const {
    std::string rows;
    for (HostId id : kAllHosts) {
        std::string state = "operational";
        // Locked afresh for each host, so a row is consistent in itself while a fault changed
        // meanwhile may show in later rows only. faults_ is read directly here: hasFault() locks
        // the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = faults_.find(id);
        // A host whose faults were all removed may still have an entry with an empty set, which
        // counts as operational too.
        if (it != faults_.end() && !it->second.empty()) {
            // The default word has to go first, as an empty string is also what marks the first
            // name. Slow and Error together give two names with one comma between them, in the
            // order of the enum.
            state.clear();
            for (Fault f : it->second) state += std::string(state.empty() ? "" : ", ") + faultName(f);
        }
        rows += "<tr><td>" + std::string(hostName(id)) + "</td><td>" + state + "</td></tr>\n";
    }
    std::string accounts;
    for (const DemoAccount& a : demoAccounts())
        accounts += "<li><b>" + std::string(a.user) + "</b>: " + htmlEscape(a.shows) + "</li>\n";
    return page("Pellwick Oskaval service status",
                "<p>Published game version: " + std::to_string(published_.load()) + "</p>\n<table>\n" + rows +
                    "</table>\n<h2>Demo accounts (password " + kDemoPassword + ")</h2>\n<ul>\n" + accounts + "</ul>");
}

// Called by makeServer() before the listener is bound. The handlers run later on the listener's
// pool threads, so they copy id and the content types, which are locals here, and use this, which
// stays valid because the destructor stops and joins every listener. Bodies go through send() to
// pick up the slow, broken and stall faults; the error fault is answered before routing.
void SandboxServer::route(HostId id, httplib::Server& s) {
    using httplib::Request;
    using httplib::Response;
    const std::string json = "application/json";
    const std::string html = "text/html; charset=utf-8";
    switch (id) {
        case HostId::Web:
            s.Post("/api/login", [this, id](const Request& req, Response& res) {
                AccountAnswer a = accounts_.handle(parseForm(req.body));
                res.status = a.status;
                send(id, res, a.body, a.contentType);
            });
            s.Get("/api/mirrors", [this, id, json](const Request&, Response& res) {
                varyByEncoding(res);
                send(id, res, mirrorListJson(), json);
            });
            s.Get("/", [this, id, html](const Request&, Response& res) {
                send(
                    id, res,
                    page("Download the Pellwick Oskaval launcher", "<p>Launcher " + options_.launcherVersion + ".</p>"),
                    html);
            });
            break;
        case HostId::Download:
            s.Get(R"(/launcher/(windows|linux|mac)/pkv_launcher\.json)",
                  [this, id, json](const Request&, Response& res) { send(id, res, launcherInfoJson(), json); });
            // Takes its version from the same option as launcherInfoJson(), so the two documents
            // always agree.
            s.Get("/launcher/windows/appcast.xml", [this, id](const Request&, Response& res) {
                send(id, res,
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
                     "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n<channel><title>Pellwick "
                     "Oskaval "
                     "launcher</title>\n<item><title>Launcher " +
                         options_.launcherVersion + "</title><sparkle:version>" + options_.launcherVersion +
                         "</sparkle:version></item>\n</channel></rss>\n",
                     "application/xml");
            });
            s.Get("/patches/", [this, id, json](const Request&, Response& res) {
                varyByEncoding(res);
                send(id, res, mirrorListJson(), json);
            });
            break;
        case HostId::Cdn:
            // The same JSON as on the web and download hosts, labelled as plain text here.
            s.Get("/mirrors.txt", [this, id](const Request&, Response& res) {
                varyByEncoding(res);
                send(id, res, mirrorListJson(), "text/plain");
            });
            s.Get(std::string("/content/") + kManifestFileName, [this, id](const Request&, Response& res) {
                varyByEncoding(res);
                send(id, res, release()->manifest, "text/plain");
            });
            s.Get("/content/" + kSignedReleaseFileName, [this, id](const Request&, Response& res) {
                varyByEncoding(res);
                // Fetched once, so the check and the body sent belong to the same release even if
                // another is published in between.
                auto current = release();
                if (current->signedDocument.empty()) {
                    res.status = 404;
                    // Set directly, so the body faults do not apply to this answer. As the body is
                    // not empty, the error handler leaves it alone instead of putting its HTML
                    // page there.
                    res.set_content("not signed\n", "text/plain");
                    return;
                }
                send(id, res, current->signedDocument, "text/plain");
            });
            break;
        case HostId::Site:
            // Has to be registered before the pattern below: httplib takes the first route that
            // matches, and "launcher" matches that pattern too.
            s.Get("/news/launcher", [this, id, html](const Request&, Response& res) {
                varyByEncoding(res);
                send(id, res, newsPage(), html);
            });
            s.Get(R"(/news/([a-z0-9-]+))", [this, id, html](const Request& req, Response& res) {
                send(id, res, page("News: " + std::string(req.matches[1]), "<p>A story from the sandbox.</p>"), html);
            });
            // The length is passed explicitly because the image contains zero bytes, at which a
            // string made from the pointer alone would end.
            s.Get("/assets/news-banner.png", [this, id](const Request&, Response& res) {
                send(id, res, std::string(reinterpret_cast<const char*>(kBannerPng), sizeof kBannerPng), "image/png");
            });
            s.Get("/", [this, id, html](const Request&, Response& res) {
                send(id, res, page("Pellwick Oskaval", ""), html);
            });
            break;
        case HostId::Status:
            s.Get("/status", [this, id, html](const Request&, Response& res) { send(id, res, statusPage(), html); });
            break;
        case HostId::Mirror1:
        case HostId::Mirror2:
            // Both mirrors serve the same files, and id only selects whose faults apply, so one
            // can fail while the other delivers identical bytes.
            s.Get(R"(/pkv/(.+))", [this, id](const Request& req, Response& res) {
                const std::string* file = content_.mirrorFile(req.matches[1], published_);
                // Only the status is set; the error handler sees the empty body and fills in the
                // 404 page.
                if (!file) {
                    res.status = 404;
                    return;
                }
                // As real mirrors do: one byte range, from the file as its validator names it. A range of
                // an earlier file (If-Range with another validator) or of several parts gets the whole
                // file. httplib applies whatever ranges the request still holds.
                const std::string etag = "\"" + sha1Hex(*file) + "\"";
                res.set_header("ETag", etag);
                res.set_header("Accept-Ranges", "bytes");
                // A request for bytes=0-99,200-299 holds two ranges and gets the whole file;
                // bytes=500- with the current validator, or without If-Range, keeps its range. An
                // If-Range carrying a date never equals the validator, so it also gets the whole
                // file.
                if (req.ranges.size() > 1 || (req.has_header("If-Range") && req.get_header_value("If-Range") != etag)) {
                    const_cast<Request&>(req).ranges.clear();  // httplib's own request object, not a const one
                }
                // With broken or stall set, send() cuts at half of the whole file, not of the
                // range: for 1000 bytes, a range starting at 600 gets no body at all.
                send(id, res, *file, "application/x-bzip2");
            });
            break;
    }
}

}  // namespace pkv::sandbox
