#include "gui/NewsView.h"

#include <QFutureWatcher>
#include <QTextCodec>
#include <QtConcurrent/QtConcurrentRun>

#include "gui/Styles.h"
#include "settings/Settings.h"

namespace pkv::gui {
namespace {

void insertBefore(std::string& text, const std::string& anchor, std::size_t offset, const std::string& insert) {
    for (std::size_t at = text.find(anchor); at != std::string::npos;
         at = text.find(anchor, at + offset + insert.size())) {
        text.insert(at + offset, insert);
    }
}

bool isUtf8(const std::string& bytes) {
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.data(), static_cast<int>(bytes.size()), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

}  // namespace

NewsView::NewsView(QWidget* parent) : QTextBrowser(parent) {
    setReadOnly(true);
    setOpenLinks(true);
    setOpenExternalLinks(true);
    setTextBackgroundColor(Qt::transparent);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(NEWSVIEW_CSS);
    viewport()->setStyleSheet(NEWSVIEW_CSS);
    setFrameShape(QFrame::NoFrame);
}

std::string rewriteNewsLinks(const std::string& html, const std::string& siteBaseUrl) {
    std::string out = html;
    insertBefore(out, "href=\"/news", 6, siteBaseUrl);
    insertBefore(out, "url('/assets", 5, siteBaseUrl);
    return out;
}

http::FetchOptions newsFetchOptions() {
    http::FetchOptions options;
    options.tls.extraCaFile = settings().ExtraCaFile;
    options.followRedirects = true;
    options.maxRedirects = 10;
    options.connectTimeoutSeconds = 5;
    options.stallTimeoutSeconds = 10;
    options.totalTimeoutSeconds = 15;
    options.headers.clear();
    return options;
}

std::optional<std::string> fetchNewsPage(const std::string& url, const http::FetchOptions& options,
                                         const std::string& siteBaseUrl) {
    http::FetchResult page;
    try {
        page = http::fetch(url, options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (page.status < 200 || page.status > 299 || page.bodyError) return std::nullopt;
    if (!isUtf8(page.body)) return std::nullopt;
    return rewriteNewsLinks(page.body, siteBaseUrl);
}

void NewsView::setUrl(const QString& url) {
    // Off the GUI thread: the window is on screen at once, and the page fills in when it arrives. The
    // watcher goes with the view, so a page that arrives after the view is gone is dropped.
    auto* watcher = new QFutureWatcher<std::optional<std::string>>(this);
    connect(watcher, &QFutureWatcher<std::optional<std::string>>::finished, this, [this, watcher] {
        std::optional<std::string> html = watcher->result();
        watcher->deleteLater();
        if (html) setHtml(QString::fromStdString(*html));
        emit pageFetched(html.has_value());
    });
    // The settings are read here, on the GUI thread; the other thread gets its own copies.
    watcher->setFuture(QtConcurrent::run(fetchNewsPage, url.toStdString(), newsFetchOptions(), settings().SiteBaseUrl));
}

}  // namespace pkv::gui
