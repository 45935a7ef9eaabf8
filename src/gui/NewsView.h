#pragma once

#include <QString>
#include <QTextBrowser>

#include <string>

#include "http/Http.h"

namespace pkv::gui {

// The news page, shown read-only and transparent over the background. Links to other sites open in
// the system web browser.
class NewsView : public QTextBrowser {
    Q_OBJECT
public:
    explicit NewsView(QWidget* parent);

    // Fetches the page and shows it. Any failure leaves the view empty and is not reported: the news
    // is a nicety, and the window must not wait long for it.
    void setUrl(const QString& url);
    // Shows a fetched page: its links made absolute (rewriteNewsLinks) and its text sizes in pixels.
    void showPage(const std::string& html);
};

// The page's links to its own news pages (href="/news...) and assets (url('/assets...) made absolute
// against the site; every other reference stays as it is.
std::string rewriteNewsLinks(const std::string& html, const std::string& siteBaseUrl);

// How the news page is fetched: redirects followed, no launcher headers, and short time-outs because
// the window is shown only after the fetch ends.
http::FetchOptions newsFetchOptions();

}  // namespace pkv::gui
