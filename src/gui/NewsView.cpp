// SPDX-License-Identifier: Apache-2.0
#include "gui/NewsView.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImageReader>
#include <QScrollBar>
#include <QTextBlock>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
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

// Gives each fragment of the document the format `change` makes of its own, where it makes one. The
// fragments are all found first: setting a format splits and merges them.
void changeFragmentFormats(QTextDocument& document,
                           const std::function<std::optional<QTextCharFormat>(const QTextCharFormat&)>& change) {
    struct Span {
        int start;
        int length;
        QTextCharFormat format;
    };
    std::vector<Span> spans;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            if (auto format = change(fragment.charFormat())) {
                spans.push_back({fragment.position(), fragment.length(), std::move(*format)});
            }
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

// A size the page gives in points, as the pixels it takes at the standard 96 DPI. In points it would
// follow the screen's logical DPI, which a per-screen scale factor divides, and the news would shrink
// beside the rest of the window.
void pointSizesToPixels(QTextDocument& document) {
    changeFragmentFormats(document, [](QTextCharFormat format) -> std::optional<QTextCharFormat> {
        if (!format.hasProperty(QTextFormat::FontPointSize)) return std::nullopt;
        const qreal points = format.doubleProperty(QTextFormat::FontPointSize);
        format.clearProperty(QTextFormat::FontPointSize);
        format.setProperty(QTextFormat::FontPixelSize, qRound(points * 96 / 72));
        return format;
    });
}

// What a resource the view does not load is: present but empty, so that nothing falls back to another
// way of reading it.
QVariant emptyResource(int type) {
    if (type != QTextDocument::ImageResource) return QString(QLatin1String(""));
    static const QImage blank = [] {
        QImage image(1, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        return image;
    }();
    return blank;
}

// The page's document. Every resource it needs (an image, a style sheet, a background) is asked of the
// view: a plain document would read a name it cannot resolve as a local file, on the window's thread.
class NewsDocument : public QTextDocument {
public:
    using Loader = std::function<QVariant(int, const QUrl&)>;
    NewsDocument(QObject* parent, Loader loader) : QTextDocument(parent), loader_(std::move(loader)) {}
    // The view is going: from now on every resource is empty.
    void forgetLoader() { loader_ = nullptr; }

protected:
    QVariant loadResource(int type, const QUrl& name) override {
        return loader_ ? loader_(type, name) : emptyResource(type);
    }

private:
    Loader loader_;
};

// Each image named by the address it may be fetched from, or by nothing: the layout also looks for
// "@2x" variants of an image's name in the file system, which for a share name would be a request to
// another machine.
void nameImagesByTheirAddress(QTextDocument& document, const QUrl& pageUrl) {
    changeFragmentFormats(document, [&](const QTextCharFormat& format) -> std::optional<QTextCharFormat> {
        if (!format.isImageFormat()) return std::nullopt;
        QTextImageFormat image = format.toImageFormat();
        image.setName(newsImageUrl(image.name(), pageUrl).value_or(QString()));
        return image;
    });
}

bool isNewsImageFormat(const QByteArray& format) {
    return format == "png" || format == "jpeg" || format == "jpg" || format == "gif";
}

// The fetched bytes as an image, when they are a PNG, JPEG or GIF of at most `mostPixels`, decided
// from its header before anything is decoded.
std::optional<QImage> decodeNewsImage(const std::string& bytes, long long mostPixels) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    if (!isNewsImageFormat(reader.format())) return std::nullopt;
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return std::nullopt;
    if (static_cast<long long>(size.width()) * size.height() > mostPixels) return std::nullopt;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    reader.setAllocationLimit(static_cast<int>(mostPixels * 4 / (1 << 20)) + 1);
#endif
    QImage image = reader.read();
    if (image.isNull() || image.size() != size) return std::nullopt;
    return image;
}

}  // namespace

NewsView::NewsView(QWidget* parent) : QTextBrowser(parent) {
    setDocument(new NewsDocument(this, [this](int type, const QUrl& name) { return pageResource(type, name); }));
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

std::optional<QString> newsImageUrl(const QString& source, const QUrl& pageUrl) {
    if (!pageUrl.isValid() || pageUrl.scheme() != QLatin1String("https") || pageUrl.host().isEmpty()) {
        return std::nullopt;
    }
    // An empty source names no image (resolved, it would name the page itself).
    if (source.trimmed().isEmpty()) return std::nullopt;
    const QUrl given(source);
    if (!given.isValid() || QUrl::fromPercentEncoding(given.toEncoded()).contains('\\')) return std::nullopt;
    const QUrl target = pageUrl.resolved(given);
    if (!target.isValid() || target.scheme() != QLatin1String("https") || !target.userInfo().isEmpty() ||
        target.host() != pageUrl.host() || target.port(443) != pageUrl.port(443)) {
        return std::nullopt;
    }
    // Written from the page's own origin, so that no reading of the rest can name another host.
    QString url = pageUrl.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                      .toString(QUrl::FullyEncoded);
    const QString path = target.path(QUrl::FullyEncoded);
    url += path.startsWith('/') ? path : QLatin1Char('/') + path;
    if (target.hasQuery()) url += QLatin1Char('?') + target.query(QUrl::FullyEncoded);
    return url;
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
    options.acceptCompressed = true;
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

// The page's images waiting for the fetch thread, and what it made of them, under a lock of our own.
struct NewsImageFetches {
    std::mutex mutex;
    std::deque<QString> waiting;
    std::vector<std::pair<QString, std::optional<QImage>>> done;
    bool running = false;
    bool cancelled = false;
    long long pixelsLeft = kMaxNewsPagePixels;
    http::FetchOptions options;
};

namespace {

// How an image is fetched: as the page, but never redirected (a redirect could lead off the site), and
// bounded more tightly.
http::FetchOptions newsImageFetchOptions() {
    http::FetchOptions options = newsFetchOptions();
    options.followRedirects = false;
    options.totalTimeoutSeconds = 10;
    options.maxBodyBytes = kMaxNewsImageBytes;
    return options;
}

std::optional<QImage> fetchNewsImage(const QString& url, const http::FetchOptions& options, long long mostPixels) {
    http::FetchResult answer;
    try {
        answer = http::fetch(url.toStdString(), options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (answer.status < 200 || answer.status > 299 || answer.bodyError) return std::nullopt;
    return decodeNewsImage(answer.body, mostPixels);
}

// The fetch thread: one image after the other until none waits, or the view is gone.
void fetchNewsImages(const std::shared_ptr<NewsImageFetches>& fetches) {
    for (;;) {
        QString url;
        long long pixelsLeft = 0;
        {
            std::lock_guard lock(fetches->mutex);
            if (fetches->cancelled || fetches->waiting.empty()) {
                fetches->running = false;
                return;
            }
            url = std::move(fetches->waiting.front());
            fetches->waiting.pop_front();
            pixelsLeft = fetches->pixelsLeft;
        }
        std::optional<QImage> image = fetchNewsImage(url, fetches->options, std::min(pixelsLeft, kMaxNewsImagePixels));
        std::lock_guard lock(fetches->mutex);
        if (image) fetches->pixelsLeft -= static_cast<long long>(image->width()) * image->height();
        fetches->done.emplace_back(std::move(url), std::move(image));
    }
}

}  // namespace

NewsView::~NewsView() {
    if (auto* page = dynamic_cast<NewsDocument*>(document())) page->forgetLoader();
    if (!fetches_) return;
    std::lock_guard lock(fetches_->mutex);
    fetches_->cancelled = true;
}

QVariant NewsView::pageResource(int type, const QUrl& name) {
    if (type != QTextDocument::ImageResource) return emptyResource(type);
    const std::optional<QString> url = newsImageUrl(name.toString(), pageUrl_);
    if (!url) return emptyResource(type);
    if (auto it = arrived_.constFind(*url); it != arrived_.constEnd()) return *it;
    if (requested_.contains(*url) || requested_.size() >= kMaxNewsImages) return emptyResource(type);
    requested_.insert(*url);
    if (!fetches_) {
        fetches_ = std::make_shared<NewsImageFetches>();
        fetches_->options = newsImageFetchOptions();
    }
    bool start = false;
    {
        std::lock_guard lock(fetches_->mutex);
        fetches_->waiting.push_back(*url);
        start = !fetches_->running;
        fetches_->running = true;
    }
    if (start) fetchThreads().start([fetches = fetches_] { fetchNewsImages(fetches); });
    if (!imagePoll_) {
        imagePoll_ = new QTimer(this);
        connect(imagePoll_, &QTimer::timeout, this, &NewsView::takeFetchedImages);
    }
    if (!imagePoll_->isActive()) imagePoll_->start(kNewsPollMs);
    return emptyResource(type);
}

void NewsView::takeFetchedImages() {
    std::vector<std::pair<QString, std::optional<QImage>>> done;
    bool waiting = false;
    {
        std::lock_guard lock(fetches_->mutex);
        done.swap(fetches_->done);
        waiting = fetches_->running;
    }
    if (!waiting) imagePoll_->stop();
    bool shown = false;
    for (auto& [url, image] : done) {
        if (image) {
            arrived_.insert(url, *image);
            shown = true;
        }
    }
    // The page is laid out again with what arrived, where the reader left it.
    if (shown) layOutPage();
    for (const auto& [url, image] : done) emit imageFetched(url, image.has_value());
}

void NewsView::setUrl(const QString& url) {
    pageUrl_ = QUrl(url);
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
    pageHtml_ = QString::fromStdString(rewriteNewsLinks(html, settings().SiteBaseUrl));
    layOutPage();
}

void NewsView::layOutPage() {
    // A new document each time, filled before the view lays it out: the layout loads images by their
    // names, which must be the checked addresses by then.
    const int scrolled = verticalScrollBar()->value();
    QTextDocument* previous = document();
    auto* page = new NewsDocument(this, [this](int type, const QUrl& name) { return pageResource(type, name); });
    page->setDefaultFont(font());
    page->setHtml(pageHtml_);
    nameImagesByTheirAddress(*page, pageUrl_);
    pointSizesToPixels(*page);
    setDocument(page);
    if (previous->parent() == this) delete previous;
    verticalScrollBar()->setValue(scrolled);
}

}  // namespace pkv::gui
