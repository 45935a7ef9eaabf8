// SPDX-License-Identifier: Apache-2.0
// The news page: fetched once, off the window's thread, its own links made absolute, and every failure
// leaving the news area empty; the window never waits for it.
#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include "GuiTestSupport.h"
#include "gui/NewsView.h"
#include "support/Gzip.h"
#include "support/TlsServer.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>

using namespace pkv;
using namespace pkv::test;

namespace {

// Every link target in the shown page.
QStringList anchors(QTextBrowser* view) {
    // Links come out in the order of their first appearance. One link can span several fragments
    // when its formatting changes inside, so an address already listed is skipped; two separate
    // links to one address also count once.
    QStringList out;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QString href = it.fragment().charFormat().anchorHref();
            if (!href.isEmpty() && !out.contains(href)) out << href;
        }
    }
    return out;
}

// One sample of each case the link rewriting has to tell apart: a double-quoted news link, a
// single-quoted one, another path of the site, a foreign address and a single-quoted asset url.
// The two bytes after "Caf" are the UTF-8 form of one accented letter, so the page also shows
// whether the text is decoded as UTF-8.
const char* kPage =
    "<html><body style=\"background: url('/assets/bg.png')\">"
    "<h2>Patch 1.6 is out</h2>"
    "<p><a href=\"/news/patch-1-6\">Read more</a> | <a href='/news/quoted'>single quotes</a> | "
    "<a href=\"/forum/t/1\">forum</a> | <a href=\"https://elsewhere.example/x\">elsewhere</a></p>"
    "<p>Caf\xc3\xa9 opens in the Wickmoor.</p></body></html>";

// Where the view shows the link whose text is `text`, in viewport coordinates; a null point when it
// shows none.
QPoint linkPosition(QTextBrowser* view, const QString& text) {
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            // The text has to lie within one fragment: a link whose words are split by a change of
            // format is not found.
            if (!f.charFormat().isAnchor() || !f.text().contains(text)) continue;
            QTextCursor cursor(view->document());
            // Aims at the middle of the text, so that the point is well inside the link and not on
            // its edge. For "read all about it", 17 characters, the cursor goes 8 characters in.
            cursor.setPosition(f.position() + f.text().indexOf(text) + text.size() / 2);
            return view->cursorRect(cursor).center();
        }
    }
    return {};
}

// A complete, decodable PNG of one colour; the tests use its size to recognise it after the trip
// through the server.
std::string pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The start of a PNG whose header asks for `width` x `height` pixels: a few dozen bytes.
std::string pngHeaderClaiming(std::uint32_t width, std::uint32_t height) {
    // Big-endian, as PNG stores its numbers. The brace list makes a string of exactly four
    // characters, zero bytes included: 13 becomes 0, 0, 0, 13.
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto crc32 = [](const std::string& bytes) {
        std::uint32_t c = 0xffffffffu;
        for (unsigned char b : bytes) {
            c ^= b;
            // The bitwise CRC-32 that PNG chunks carry. `0u - (c & 1u)` is all ones when the
            // lowest bit is set and zero otherwise, so the polynomial is mixed in only for a set
            // bit. The checksum has to be right, or a decoder could reject the header for that
            // instead of for its dimensions.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    // The chunk's type and its 13 data bytes: two sizes of 4 bytes, then 8 bits per channel,
    // colour with alpha, and the standard compression, filter and no interlacing. The checksum
    // covers the type and the data but not the length in front.
    const std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
    // Signature, length, header chunk and checksum, then an image data chunk of length zero: 45
    // bytes in all, whatever dimensions they claim.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(0) + "IDAT" +
           be32(crc32("IDAT"));
}

// Memory of this process that is in RAM now. The first two fields of statm are the total and the
// resident size, both counted in pages, hence the multiplication by the page size.
long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The images the shown page names, by the names the layout uses.
QStringList imageNames(QTextBrowser* view) {
    // Unlike `anchors`, this keeps duplicates and empty names, since the tests count the images as
    // well as look at their names.
    QStringList out;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat()) out << it.fragment().charFormat().toImageFormat().name();
        }
    }
    return out;
}

}  // namespace

// Records every URL handed to the desktop, whatever its scheme.
class DesktopSink : public QObject {
    Q_OBJECT
public:
    // In order of opening and with duplicates, so a link opened twice shows up as two entries. A
    // test clears it before it clicks.
    QList<QUrl> opened;
public slots:
    // Qt calls this by its name, "open", through the meta-object, so it has to stay a slot with a
    // single QUrl parameter.
    void open(const QUrl& url) { opened << url; }
};

// Each test builds its own server and window or view; only the settings folder and the desktop
// sink are shared, so a test installs its settings anew before it creates anything that reads
// them.
class TestNewsView : public QObject {
    Q_OBJECT
    TempDir base;
    DesktopSink desktop;

    // Builds a window whose news site is `server`.
    std::unique_ptr<Window> windowFor(TlsServer& server) {
        // Has to come before the window is made: the fetch starts with the window, which by then
        // must know the site and the certificate file that vouches for the server.
        installGuiSettings(base.path(), "127.0.0.1:" + std::to_string(server.port()), server.caFile());
        return std::make_unique<Window>();
    }

    // Waits for the news fetch to end; whether it showed a page.
    static bool fetched(QSignalSpy& spy) {
        // The signal may have come already, so the wait is only for an empty spy. False means
        // either a signal reporting no page or no signal within 30 seconds. Taking the signal out
        // leaves the spy ready for the next one.
        if (spy.isEmpty() && !spy.wait(30000)) return false;
        return spy.takeFirst().at(0).toBool();
    }

private slots:
    void initTestCase() {
        // Catching these schemes here keeps a click from starting a real program and lets the
        // tests see what would have been opened. "c" is in the list because a path such as
        // C:\Windows parses as a URL whose scheme is c.
        for (const char* scheme : {"https", "http", "file", "smb", "javascript", "steam", "mailto", "c", ""}) {
            QDesktopServices::setUrlHandler(scheme, &desktop, "open");
        }
    }

    // What a click on a link in the news does: a web page opens in the browser, relative links against
    // the site; anything else does nothing; the view goes on showing the news either way.
    void aClickedLinkOpensOnlyAWebPageInTheBrowser_data() {
        // The href column carries its own quotes, so that a row can choose the kind; an empty
        // `opened` column means that nothing may be opened.
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("opened");
        // Has to be the site that `installGuiSettings` sets when it is given only a folder, as the
        // test below calls it.
        const QString site = "https://127.0.0.1:9";
        QTest::newRow("site-relative") << "\"/forums\"" << site + "/forums";
        QTest::newRow("single quotes") << "'/forums'" << site + "/forums";
        QTest::newRow("page-relative") << "\"forums/x\"" << site + "/forums/x";
        QTest::newRow("news, made absolute by the rewrite") << "\"/news/2\"" << site + "/news/2";
        QTest::newRow("https") << "\"https://elsewhere.example/a?b=c#d\""
                               << "https://elsewhere.example/a?b=c#d";
        QTest::newRow("http") << "\"http://elsewhere.example/x\""
                              << "http://elsewhere.example/x";
        // QUrl lower-cases the scheme and the host but leaves the path alone, so the final X stays
        // a capital.
        QTest::newRow("upper-case scheme") << "\"HTTPS://Elsewhere.Example/X\""
                                           << "https://elsewhere.example/X";
        // Takes its scheme from the site, which is https, but keeps its own host.
        QTest::newRow("scheme-relative") << "\"//elsewhere.example/p\""
                                         << "https://elsewhere.example/p";
        QTest::newRow("local file") << "\"file:///etc/passwd\""
                                    << "";
        QTest::newRow("smb share") << "\"smb://host/share\""
                                   << "";
        QTest::newRow("UNC share") << "\"\\\\host\\share\""
                                   << "";
        QTest::newRow("Windows path") << "\"C:\\Windows\\notepad.exe\""
                                      << "";
        QTest::newRow("javascript") << "\"javascript:alert(1)\""
                                    << "";
        QTest::newRow("another program's scheme") << "\"steam://run/1\""
                                                  << "";
        QTest::newRow("mail") << "\"mailto:x@y\""
                              << "";
        // The test's page does have an anchor named top, so this is a link with a real target that
        // still must not reach the desktop.
        QTest::newRow("fragment only") << "\"#top\""
                                       << "";
    }
    void aClickedLinkOpensOnlyAWebPageInTheBrowser() {
        QFETCH(QString, href);
        QFETCH(QString, opened);
        installGuiSettings(base.path());
        // A view on its own, without the window; the page is handed to it directly, so no server
        // is needed.
        gui::NewsView view(nullptr);
        view.resize(285, 145);
        view.show();
        // The link's position depends on a finished layout, and the click on a view that is on
        // screen.
        QVERIFY(QTest::qWaitForWindowExposed(&view, 30000));
        view.showPage(("<p><a name=\"top\"></a>Patch 1.6 is out.</p><p><a href=" + href + ">read all about it</a></p>")
                          .toStdString());
        const QString news = view.toPlainText();
        desktop.opened.clear();

        const QPoint at = linkPosition(&view, "read all about it");
        QVERIFY(!at.isNull());
        // Proves that the point lies on a link. Without this, a click that missed would look just
        // like a link that was refused, and the rows that expect nothing would pass for the wrong
        // reason.
        QCOMPARE(view.anchorAt(at).isEmpty(), false);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
        // Lets the event loop run, so that an opening that is queued and not immediate is still
        // recorded.
        QTest::qWait(50);

        QCOMPARE(desktop.opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
        QCOMPARE(view.toPlainText(), news);
        // A text browser that follows a link itself changes its source; an empty source shows that
        // it did not navigate.
        QVERIFY(view.source().isEmpty());
    }

    void rewritesOnlyTheTwoSiteRelativeForms_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        // Without a slash at the end: the base is put straight in front of a path that begins with
        // one.
        const QString b = "https://site.test";
        QTest::newRow("news link") << "<a href=\"/news/1\">"
                                   << "<a href=\"" + b + "/news/1\">";
        // The match needs no slash after "/news", so the news root is rewritten like the pages
        // below it.
        QTest::newRow("news root") << "href=\"/news\""
                                   << "href=\"" + b + "/news\"";
        QTest::newRow("single quotes stay") << "<a href='/news/1'>"
                                            << "<a href='/news/1'>";
        QTest::newRow("other path stays") << "<a href=\"/forum/1\">"
                                          << "<a href=\"/forum/1\">";
        // The rewrite compares text and does not parse HTML, so spaces around the equals sign are
        // enough to leave a link as it was.
        QTest::newRow("spaced attribute stays") << "href = \"/news/1\""
                                                << "href = \"/news/1\"";
        QTest::newRow("asset") << "background: url('/assets/a.png')"
                               << "background: url('" + b + "/assets/a.png')";
        QTest::newRow("asset in double quotes stays") << "url(\"/assets/a.png\")"
                                                      << "url(\"/assets/a.png\")";
        // Mixes both forms in one input, so stopping after the first match, or handling just one
        // form, fails here.
        QTest::newRow("every occurrence")
            << "href=\"/news/a\" href=\"/news/b\" url('/assets/c')"
            << "href=\"" + b + "/news/a\" href=\"" + b + "/news/b\" url('" + b + "/assets/c')";
        QTest::newRow("absolute stays") << "href=\"https://x.example/news\""
                                        << "href=\"https://x.example/news\"";
    }
    void rewritesOnlyTheTwoSiteRelativeForms() {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(gui::rewriteNewsLinks(html.toStdString(), "https://site.test")), expected);
    }

    void showsThePageWithItsOwnLinksMadeAbsolute() {
        TlsServer server;
        // The page sits behind a redirect, so this also covers that redirects are followed for the
        // page itself.
        server.handle("/news/launcher", Response::redirect(302, server.url("/news/moved")));
        server.handle("/news/moved", Response::text(200, test::gzipCompress(kPage), "text/html; charset=utf-8")
                                         .header("Content-Encoding", "gzip"));
        auto w = windowFor(server);
        QSignalSpy spy(w->panel->news, &gui::NewsView::pageFetched);
        QVERIFY(fetched(spy));
        QString siteBase = QString::fromStdString("https://127.0.0.1:" + std::to_string(server.port()));
        QStringList links = anchors(w->panel->news);
        // Only the first link was rewritten. The quoted and the forum link stay relative in the
        // document and are resolved when clicked.
        QCOMPARE(links, (QStringList{siteBase + "/news/patch-1-6", "/news/quoted", "/forum/t/1",
                                     "https://elsewhere.example/x"}));
        QVERIFY(w->panel->news->toPlainText().contains(QString::fromUtf8("Caf\xc3\xa9 opens in the Wickmoor.")));
        // Fetched once (the redirect, then the page), compressed on the way, without the launcher's User-Agent.
        // The page's background is fetched on its own thread, before or after this look.
        std::vector<test::Request> requests;
        for (const auto& r : server.requests()) {
            if (r.path() != "/assets/bg.png") requests.push_back(r);
        }
        QCOMPARE(requests.size(), std::size_t{2});
        QCOMPARE(requests[0].path(), std::string("/news/launcher"));
        QVERIFY(requests[1].header("Accept-Encoding").value_or("").find("gzip") != std::string::npos);
        auto agent = requests[0].header("User-Agent");
        QVERIFY(!agent || agent->find("Brackenway") == std::string::npos);
    }

    void failuresLeaveTheNewsEmpty_data() {
        // The number picks the server's answer in the switch of the test below; the two lists have
        // to be kept in step.
        QTest::addColumn<int>("kind");
        QTest::newRow("404") << 0;
        QTest::newRow("500 with a page") << 1;
        QTest::newRow("closed before an answer") << 2;
        QTest::newRow("reset") << 3;
        QTest::newRow("body broken off") << 4;
        QTest::newRow("not UTF-8") << 5;
        QTest::newRow("redirect loop") << 6;
    }
    void failuresLeaveTheNewsEmpty() {
        QFETCH(int, kind);
        TlsServer server;
        std::string page = kPage;
        switch (kind) {
            case 0: server.handle("/news/launcher", Response::empty(404)); break;
            // The body is a perfectly good page, so it is the status alone that must keep it from
            // being shown.
            case 1: server.handle("/news/launcher", Response::text(500, page, "text/html")); break;
            case 2: server.handle("/news/launcher", Response::closeBeforeStatus()); break;
            case 3: server.handle("/news/launcher", Response::resetBeforeStatus()); break;
            // Part of a good page arrives before the connection ends; a partial page must not be
            // shown either.
            case 4: server.handle("/news/launcher", Response::text(200, page, "text/html").closeMidBody(40)); break;
            // The byte E9 starts a three-byte sequence in UTF-8, but a "<" follows it, so the text
            // is invalid.
            case 5: server.handle("/news/launcher", Response::text(200, "<p>Caf\xe9</p>", "text/html")); break;
            case 6: server.handle("/news/launcher", Response::redirect(302, server.url("/news/launcher"))); break;
        }
        auto w = windowFor(server);
        QSignalSpy spy(w->panel->news, &gui::NewsView::pageFetched);
        QVERIFY(!fetched(spy));
        QVERIFY(w->panel->news->toPlainText().isEmpty());
        QVERIFY(w->frame->isVisible());
        if (kind == 6) QCOMPARE(server.requestCount(), std::size_t{11});  // the first request and 10 redirects
    }

    void aSiteThatNeverAnswersDoesNotHoldTheWindowBack() {
        TlsServer server;
        // The answer is held back for 60 seconds, longer than the 30 that `fetched` waits, so the
        // page cannot turn up during the test.
        server.handle("/news/launcher", Response::ok("<p>too late</p>").idleBefore(60000));
        auto w = windowFor(server);
        QSignalSpy spy(w->panel->news, &gui::NewsView::pageFetched);
        // On screen and answering while the site is still silent.
        QVERIFY(w->frame->isVisible());
        // Once the server has the request, an empty spy on the next line means a fetch under way
        // and not one that has yet to start.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), std::size_t{1}, 30000);
        QVERIFY(spy.isEmpty());
        w->panel->HandleInput(StatusLine{"still here"});
        QVERIFY(w->panel->label->text().contains("still here"));
        // The fetch gives up in the end, leaving the area empty.
        QVERIFY(!fetched(spy));
        QVERIFY(w->panel->news->toPlainText().isEmpty());
    }

    void aWindowClosedBeforeThePageArrivesDropsIt() {
        TlsServer server;
        server.handle("/news/launcher", Response::ok("<p>late</p>").idleBefore(300));
        { auto w = windowFor(server); }
        // The window was destroyed at the end of the block above. Waiting for its request first
        // makes sure that the fetch really began; the 600 ms that follow then outlast the 300 ms
        // the server holds the page back.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), std::size_t{1}, 30000);
        QTest::qWait(600);  // the page arrives for a view that is gone; nothing may touch it
    }

    // The page is the site's word, not the player's machine: of what it refers to, only images over
    // https from the site's own host are fetched, each bounded, away from the window's thread; a local
    // file, a device, a data: URL, a style sheet, another host or scheme is never read.
    void loadsOnlyImagesOfTheSiteEachBounded() {
        TlsServer server;
        const QString port = QString::number(server.port());
        const QString site = "https://127.0.0.1:" + port;
        server.handle("/assets/shown.png", Response::text(200, pngOf(40, 30), "image/png"));
        // 50000 x 50000 pixels of 4 bytes would take 10,000,000,000 bytes once decoded, while the
        // reply itself is 45 bytes long. A limit on the download cannot catch this one; the
        // claimed dimensions have to.
        server.handle("/assets/huge.png", Response::text(200, pngHeaderClaiming(50000, 50000), "image/png"));
        // The opposite case: a small, valid image with filler behind it, so the body exceeds the
        // limit by the length of the PNG. A decoder could stop at the end of the image, so only
        // the count of bytes can refuse it.
        server.handle("/assets/endless.png",
                      Response::text(200, pngOf(40, 30) + std::string(gui::kMaxNewsImageBytes, 'x'), "image/png"));
        server.handle(
            "/assets/drawing.svg",
            Response::text(200, "<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'/>", "image/svg+xml"));
        // The target is an image that loads when it is asked for directly, so a failure here shows
        // that redirects are not followed for images.
        server.handle("/assets/moved.png", Response::redirect(302, server.url("/assets/shown.png")));
        // Held back for 60 seconds, so that it is still pending when the other images are done;
        // the view has to give up on it by itself, before the server answers.
        server.handle("/assets/slow.png", Response::text(200, pngOf(4, 4), "image/png").idleBefore(60000));
        const QString dataPng = "data:image/png;base64," + QByteArray::fromStdString(pngOf(8, 8)).toBase64();
        // Nine of the 15 images resolve to https on the site's host, and two addresses occur
        // twice, which leaves seven to fetch. "/dev/zero" is among them: relative to the site it
        // is a path on the server, not the local device. "localhost" leads to the same machine and
        // port but is a different host name, so it counts as another host.
        const QString page =
            "<html><head><link rel=\"stylesheet\" href=\"file:///dev/zero\"></head>"
            "<body style=\"background-image: url('file:///dev/zero')\">"
            "<table><tr><td background=\"file:///dev/urandom\">cell</td></tr></table>"
            "<p><img src=\"/assets/shown.png\"> <img src=\"/dev/zero\"> <img src=\"file:///dev/zero\">"
            " <img src=\"" +
            dataPng + "\"> <img src=\"https://localhost:" + port +
            "/assets/other-host.png\">"
            " <img src=\"http://127.0.0.1:" +
            port +
            "/assets/plain-http.png\">"
            " <img src=\"\\\\127.0.0.1\\share\\x.png\"> <img src=\"qrc:/resources/Background.png\">"
            " <img src=\"/assets/huge.png\"> <img src=\"/assets/endless.png\"> <img src=\"/assets/drawing.svg\">"
            " <img src=\"/assets/moved.png\"> <img src=\"/assets/shown.png\" width=\"30000\" height=\"30000\">"
            " <img src=\"/dev/zero\" width=\"30000\" height=\"30000\"> <img src=\"/assets/slow.png\"></p>"
            "<p>The Wickmoor awaits.</p></body></html>";
        server.handle("/news/launcher", Response::text(200, page.toStdString(), "text/html; charset=utf-8"));

        auto w = windowFor(server);
        gui::NewsView* view = w->panel->news;
        QSignalSpy images(view, &gui::NewsView::imageFetched);
        QSignalSpy pages(view, &gui::NewsView::pageFetched);
        QVERIFY(fetched(pages));
        // Taken before the wait for the images, so that what decoding and drawing add afterwards
        // is measured against it.
        const long long before = residentBytes();
        QVERIFY(view->toPlainText().contains("The Wickmoor awaits."));
        // While the slow image is still on its way, the window answers.
        QTRY_COMPARE_WITH_TIMEOUT(images.count(), 6, 30000);
        w->panel->HandleInput(StatusLine{"still here"});
        QVERIFY(w->panel->label->text().contains("still here"));
        QTRY_COMPARE_WITH_TIMEOUT(images.count(), 7, 30000);

        // Keyed by address, so the order in which the fetches end does not matter.
        std::map<QString, bool> outcomes;
        for (const auto& signal : images) outcomes[signal.at(0).toString()] = signal.at(1).toBool();
        QCOMPARE(outcomes, (std::map<QString, bool>{{site + "/assets/shown.png", true},
                                                    {site + "/dev/zero", false},
                                                    {site + "/assets/huge.png", false},
                                                    {site + "/assets/endless.png", false},
                                                    {site + "/assets/drawing.svg", false},
                                                    {site + "/assets/moved.png", false},
                                                    {site + "/assets/slow.png", false}}));
        // A multiset, so that a second request for the same address would show.
        // "/assets/shown.png" occurs once although two images name it and a redirect points to it.
        std::multiset<std::string> asked;
        for (const auto& r : server.requests()) asked.insert(r.target);
        QCOMPARE(asked, (std::multiset<std::string>{"/news/launcher", "/assets/shown.png", "/dev/zero",
                                                    "/assets/huge.png", "/assets/endless.png", "/assets/drawing.svg",
                                                    "/assets/moved.png", "/assets/slow.png"}));
        // Every image is named by its checked address, or by nothing.
        const QStringList names = imageNames(view);
        // One name for each img tag, duplicates included; the refused images keep their place in
        // the layout.
        QCOMPARE(names.size(), 15);
        // The file: URL, the data: URL, the other host, plain http, the network share and the qrc:
        // resource.
        QCOMPARE(names.count(""), 6);
        for (const QString& name : names) QVERIFY2(name.isEmpty() || name.startsWith(site + "/"), qPrintable(name));
        const QImage shown =
            view->document()->resource(QTextDocument::ImageResource, QUrl(site + "/assets/shown.png")).value<QImage>();
        QCOMPARE(shown.size(), QSize(40, 30));
        // Drawn, the huge ones included, within a bounded amount of memory.
        QVERIFY(!view->viewport()->grab().isNull());
        // The limit is 128 MiB. An image drawn at 30000 x 30000 with 4 bytes a pixel would take
        // 3.6 GB if it were scaled in full, so the view must not build such a copy.
        QVERIFY2(residentBytes() - before < (128LL << 20), qPrintable(QString::number(residentBytes() - before)));
    }

    void aPageWithManyImagesFetchesOnlySoMany() {
        TlsServer server;
        // Each image fails at once, which keeps the test quick and shows that failed images count
        // towards the limit too.
        server.handlePrefix("/assets/", Response::empty(404));
        std::string page = "<p>";
        // Three times as many images as allowed, each with its own address, so that sharing one
        // fetch between equal addresses cannot hide a missing limit.
        for (int i = 0; i < 3 * gui::kMaxNewsImages; ++i) page += "<img src=\"/assets/" + std::to_string(i) + ".png\">";
        server.handle("/news/launcher", Response::text(200, page + "</p>", "text/html"));
        auto w = windowFor(server);
        QSignalSpy images(w->panel->news, &gui::NewsView::imageFetched);
        QTRY_COMPARE_WITH_TIMEOUT(images.count(), gui::kMaxNewsImages, 30000);
        // Reaching the limit is not enough; this leaves time for a fetch beyond it to show up
        // before the count is checked again.
        QTest::qWait(200);
        QCOMPARE(images.count(), gui::kMaxNewsImages);
        // One request for the page and one for each allowed image, so a failed image is not asked
        // for again.
        QCOMPARE(server.requestCount(), std::size_t(1 + gui::kMaxNewsImages));
    }

    void anUnreachableSiteLeavesTheNewsEmpty() {
        // No server is started in this test, so the fetch ends at the connection, before there is
        // any answer to judge.
        installGuiSettings(base.path(), "127.0.0.1:9");
        Window w;
        QSignalSpy spy(w.panel->news, &gui::NewsView::pageFetched);
        QVERIFY(!fetched(spy));
        QVERIFY(w.panel->news->toPlainText().isEmpty());
    }
};

// The classes with Q_OBJECT are defined in this source file and not in a header, so the generated
// moc code has to be included after them, as the last line does.
PKV_GUI_TEST_MAIN(TestNewsView)
#include "NewsViewTest.moc"
