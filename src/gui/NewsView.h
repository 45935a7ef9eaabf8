// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>
#include <QTextBrowser>
#include <QUrl>

#include <optional>
#include <string>

#include "http/Http.h"

namespace pkv::gui {

// The news page, shown read-only and transparent over the background. A link to a web page opens in
// the system web browser; the view itself never loads another document.
class NewsView : public QTextBrowser {
    Q_OBJECT
public:
    explicit NewsView(QWidget* parent);

    // Starts fetching the page on another thread and returns at once; the page is shown when it
    // arrives. Any failure leaves the view empty and is not reported: the news is a nicety.
    void setUrl(const QString& url);
    // Shows a fetched page: its links made absolute (rewriteNewsLinks) and its text sizes in pixels.
    void showPage(const std::string& html);

signals:
    // The fetch started by setUrl has ended: with the page shown, or with the view left as it was.
    void pageFetched(bool shown);

private:
    void followLink(const QUrl& link);
};

// Where a click on a news link leads: a link relative to the page is taken against the site, and only
// a web page (http, https) is opened. No value for everything else: local files, share names, other
// programs' schemes, mail. The page is the site's word, and a click must not do more than a browser
// would on its own.
std::optional<QUrl> newsLinkTarget(const QUrl& link, const QString& siteBaseUrl);

// The page at `url` as the site sent it, or nothing when it cannot be had (any failure, a status other
// than 2xx, a body cut short or not UTF-8). Safe on any thread.
std::optional<std::string> fetchNewsPage(const std::string& url, const http::FetchOptions& options);

// The page's links to its own news pages (href="/news...) and assets (url('/assets...) made absolute
// against the site; every other reference stays as it is.
std::string rewriteNewsLinks(const std::string& html, const std::string& siteBaseUrl);

// How the news page is fetched: redirects followed, no launcher headers, and time-outs that end a
// fetch nobody would still be waiting for.
http::FetchOptions newsFetchOptions();

}  // namespace pkv::gui
