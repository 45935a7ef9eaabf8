// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>
#include <string>

#include "http/Http.h"

namespace pkv::gui {

struct NewsImageFetches;

// The news page, shown read-only and transparent over the background. A link to a web page opens in
// the system web browser; the view itself never loads another document. Of what the page refers to, it
// loads images only: over https from the news site's own host (newsImageUrl), each bounded in bytes,
// pixels and time, fetched and decoded on a thread of their own. Nothing else is ever read: no local
// file or device, no data: URL, no style sheet, no other host or scheme.
class NewsView : public QTextBrowser {
    Q_OBJECT
public:
    explicit NewsView(QWidget* parent);
    ~NewsView() override;

    // Starts fetching the page on another thread and returns at once; the page is shown when it
    // arrives. Any failure leaves the view empty and is not reported: the news is a nicety.
    void setUrl(const QString& url);
    // Shows a fetched page: its links made absolute (rewriteNewsLinks) and its text sizes in pixels.
    void showPage(const std::string& html);

signals:
    // The fetch started by setUrl has ended: with the page shown, or with the view left as it was.
    void pageFetched(bool shown);
    // An image the page names has been fetched: shown, or not (refused, not found, over a bound, not a
    // PNG, JPEG or GIF).
    void imageFetched(const QString& url, bool shown);

private:
    void followLink(const QUrl& link);
    // What the page's document gets for a resource it asks for, on the window's thread.
    QVariant pageResource(int type, const QUrl& name);
    void layOutPage();
    void takeFetchedImages();

    QUrl pageUrl_;
    QString pageHtml_;
    std::shared_ptr<NewsImageFetches> fetches_;
    QSet<QString> requested_;
    QHash<QString, QImage> arrived_;
    QTimer* imagePoll_ = nullptr;
};

// The address the news view fetches the image `source` from, as the page names it (relative to
// `pageUrl`): an https address on the page's own host and port only, without user name or fragment,
// written as the page's origin followed by the image's encoded path and query. No value for anything
// else: local files, devices, share names, data: and other schemes, other hosts.
std::optional<QString> newsImageUrl(const QString& source, const QUrl& pageUrl);

// At most this many images of a page are fetched, one after the other, each of at most this many bytes
// and pixels; an image of more pixels is refused before it is decoded, and so is one beyond a budget
// for the page's images together.
inline constexpr int kMaxNewsImages = 16;
inline constexpr std::size_t kMaxNewsImageBytes = 2u << 20;
inline constexpr long long kMaxNewsImagePixels = 2048LL * 2048;
inline constexpr long long kMaxNewsPagePixels = 4 * kMaxNewsImagePixels;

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
