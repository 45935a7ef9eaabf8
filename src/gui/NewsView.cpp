// SPDX-License-Identifier: Apache-2.0
#include "gui/NewsView.h"

#include <QDesktopServices>
#include <QTextBlock>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Stateless: a sequence cut off at the end is an error, not state kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
#else
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.data(), static_cast<int>(bytes.size()), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
#endif
}

// A size the page gives in points, as the pixels it takes at the standard 96 DPI. In points it would
// follow the screen's logical DPI, which a per-screen scale factor divides, and the news would shrink
// beside the rest of the window.
void pointSizesToPixels(QTextDocument& document) {
    struct Span {
        int start;
        int length;
        QTextCharFormat format;
    };
    std::vector<Span> spans;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (!format.hasProperty(QTextFormat::FontPointSize)) continue;
            const qreal points = format.doubleProperty(QTextFormat::FontPointSize);
            format.clearProperty(QTextFormat::FontPointSize);
            format.setProperty(QTextFormat::FontPixelSize, qRound(points * 96 / 72));
            spans.push_back({fragment.position(), fragment.length(), format});
        }
    }
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    for (const Span& span : spans) {
        cursor.setPosition(span.start);
        cursor.setPosition(span.start + span.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(span.format);
    }
    cursor.endEditBlock();
}

}  // namespace

NewsView::NewsView(QWidget* parent) : QTextBrowser(parent) {
    setReadOnly(true);
    // Every link comes to followLink: the view would otherwise load a relative link as a document of
    // its own (blanking the news) and hand any other scheme to whichever program claims it.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &NewsView::followLink);
    setTextBackgroundColor(Qt::transparent);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(NEWSVIEW_CSS);
    viewport()->setStyleSheet(NEWSVIEW_CSS);
    setFrameShape(QFrame::NoFrame);
}

void NewsView::followLink(const QUrl& link) {
    if (link.hasFragment() && link.toString(QUrl::RemoveFragment).isEmpty()) {
        scrollToAnchor(link.fragment());
        return;
    }
    if (auto target = newsLinkTarget(link, QString::fromStdString(settings().SiteBaseUrl))) {
        QDesktopServices::openUrl(*target);
    }
}

std::optional<QUrl> newsLinkTarget(const QUrl& link, const QString& siteBaseUrl) {
    // Browsers read a backslash as a slash, Windows as the start of a share name: such a link has no
    // one meaning, and none is guessed.
    if (QUrl::fromPercentEncoding(link.toEncoded()).contains('\\')) return std::nullopt;
    const QUrl target = link.isRelative() ? QUrl(siteBaseUrl).resolved(link) : link;
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != "https" && scheme != "http") || target.host().isEmpty()) return std::nullopt;
    return target;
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

std::optional<std::string> fetchNewsPage(const std::string& url, const http::FetchOptions& options) {
    http::FetchResult page;
    try {
        page = http::fetch(url, options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (page.status < 200 || page.status > 299 || page.bodyError) return std::nullopt;
    if (!isUtf8(page.body)) return std::nullopt;
    return std::move(page.body);
}

namespace {

// How often the window looks whether the page has arrived.
constexpr int kNewsPollMs = 50;

// One fetch's answer, handed from its thread to the window's under a lock of our own (the thread
// sanitizer sees std::mutex, not the futexes of Qt's thread pool).
struct NewsFetch {
    std::mutex mutex;
    bool done = false;
    std::optional<std::string> page;
};

// The fetch threads, joined when the process ends normally (tests): a fetch is bounded by its
// time-outs, and none may still run while the libraries it uses are torn down. The launcher itself
// ends without running destructors and does not wait for them.
class FetchThreads {
public:
    ~FetchThreads() {
        std::lock_guard lock(mutex_);
        for (auto& t : threads_) t.join();
    }
    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

FetchThreads& fetchThreads() {
    static FetchThreads threads;
    return threads;
}

}  // namespace

void NewsView::setUrl(const QString& url) {
    // Off the GUI thread: the window is on screen at once, and the page fills in when it arrives. The
    // timer goes with the view, so a page that arrives after the view is gone is dropped.
    auto fetch = std::make_shared<NewsFetch>();
    // The options are read here, on the GUI thread; the other thread gets its own copy.
    fetchThreads().start([fetch, url = url.toStdString(), options = newsFetchOptions()] {
        std::optional<std::string> page = fetchNewsPage(url, options);
        std::lock_guard lock(fetch->mutex);
        fetch->page = std::move(page);
        fetch->done = true;
    });
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this, poll, fetch] {
        std::optional<std::string> page;
        {
            std::lock_guard lock(fetch->mutex);
            if (!fetch->done) return;
            page = std::move(fetch->page);
        }
        poll->stop();
        poll->deleteLater();
        if (page) showPage(*page);
        emit pageFetched(page.has_value());
    });
    poll->start(kNewsPollMs);
}

void NewsView::showPage(const std::string& html) {
    setHtml(QString::fromStdString(rewriteNewsLinks(html, settings().SiteBaseUrl)));
    pointSizesToPixels(*document());
}

}  // namespace pkv::gui
