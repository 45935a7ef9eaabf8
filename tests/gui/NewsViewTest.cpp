// SPDX-License-Identifier: Apache-2.0
// The news page: fetched once, off the window's thread, its own links made absolute, and every failure
// leaving the news area empty; the window never waits for it.
#include <QDesktopServices>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include "GuiTestSupport.h"
#include "gui/NewsView.h"
#include "support/TlsServer.h"

using namespace pkv;
using namespace pkv::test;

namespace {

// Every link target in the shown page.
QStringList anchors(QTextBrowser* view) {
    QStringList out;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QString href = it.fragment().charFormat().anchorHref();
            if (!href.isEmpty() && !out.contains(href)) out << href;
        }
    }
    return out;
}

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
            if (!f.charFormat().isAnchor() || !f.text().contains(text)) continue;
            QTextCursor cursor(view->document());
            cursor.setPosition(f.position() + f.text().indexOf(text) + text.size() / 2);
            return view->cursorRect(cursor).center();
        }
    }
    return {};
}

}  // namespace

// Records every URL handed to the desktop, whatever its scheme.
class DesktopSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class TestNewsView : public QObject {
    Q_OBJECT
    TempDir base;
    DesktopSink desktop;

    // Builds a window whose news site is `server`.
    std::unique_ptr<Window> windowFor(TlsServer& server) {
        installGuiSettings(base.path(), "127.0.0.1:" + std::to_string(server.port()), server.caFile());
        return std::make_unique<Window>();
    }

    // Waits for the news fetch to end; whether it showed a page.
    static bool fetched(QSignalSpy& spy) {
        if (spy.isEmpty() && !spy.wait(30000)) return false;
        return spy.takeFirst().at(0).toBool();
    }

private slots:
    void initTestCase() {
        for (const char* scheme : {"https", "http", "file", "smb", "javascript", "steam", "mailto", "c", ""}) {
            QDesktopServices::setUrlHandler(scheme, &desktop, "open");
        }
    }

    // What a click on a link in the news does: a web page opens in the browser, relative links against
    // the site; anything else does nothing; the view goes on showing the news either way.
    void aClickedLinkOpensOnlyAWebPageInTheBrowser_data() {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("opened");
        const QString site = "https://127.0.0.1:9";
        QTest::newRow("site-relative") << "\"/forums\"" << site + "/forums";
        QTest::newRow("single quotes") << "'/forums'" << site + "/forums";
        QTest::newRow("page-relative") << "\"forums/x\"" << site + "/forums/x";
        QTest::newRow("news, made absolute by the rewrite") << "\"/news/2\"" << site + "/news/2";
        QTest::newRow("https") << "\"https://elsewhere.example/a?b=c#d\""
                               << "https://elsewhere.example/a?b=c#d";
        QTest::newRow("http") << "\"http://elsewhere.example/x\""
                              << "http://elsewhere.example/x";
        QTest::newRow("upper-case scheme") << "\"HTTPS://Elsewhere.Example/X\""
                                           << "https://elsewhere.example/X";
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
        QTest::newRow("fragment only") << "\"#top\""
                                       << "";
    }
    void aClickedLinkOpensOnlyAWebPageInTheBrowser() {
        QFETCH(QString, href);
        QFETCH(QString, opened);
        installGuiSettings(base.path());
        gui::NewsView view(nullptr);
        view.resize(285, 145);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.showPage(("<p><a name=\"top\"></a>Patch 1.6 is out.</p><p><a href=" + href + ">read all about it</a></p>")
                          .toStdString());
        const QString news = view.toPlainText();
        desktop.opened.clear();

        const QPoint at = linkPosition(&view, "read all about it");
        QVERIFY(!at.isNull());
        QCOMPARE(view.anchorAt(at).isEmpty(), false);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
        QTest::qWait(50);

        QCOMPARE(desktop.opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
        QCOMPARE(view.toPlainText(), news);
        QVERIFY(view.source().isEmpty());
    }

    void rewritesOnlyTheTwoSiteRelativeForms_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        const QString b = "https://site.test";
        QTest::newRow("news link") << "<a href=\"/news/1\">"
                                   << "<a href=\"" + b + "/news/1\">";
        QTest::newRow("news root") << "href=\"/news\""
                                   << "href=\"" + b + "/news\"";
        QTest::newRow("single quotes stay") << "<a href='/news/1'>"
                                            << "<a href='/news/1'>";
        QTest::newRow("other path stays") << "<a href=\"/forum/1\">"
                                          << "<a href=\"/forum/1\">";
        QTest::newRow("spaced attribute stays") << "href = \"/news/1\""
                                                << "href = \"/news/1\"";
        QTest::newRow("asset") << "background: url('/assets/a.png')"
                               << "background: url('" + b + "/assets/a.png')";
        QTest::newRow("asset in double quotes stays") << "url(\"/assets/a.png\")"
                                                      << "url(\"/assets/a.png\")";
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
        server.handle("/news/launcher", Response::redirect(302, server.url("/news/moved")));
        server.handle("/news/moved", Response::text(200, kPage, "text/html; charset=utf-8"));
        auto w = windowFor(server);
        QSignalSpy spy(w->panel->news, &gui::NewsView::pageFetched);
        QVERIFY(fetched(spy));
        QString siteBase = QString::fromStdString("https://127.0.0.1:" + std::to_string(server.port()));
        QStringList links = anchors(w->panel->news);
        QCOMPARE(links, (QStringList{siteBase + "/news/patch-1-6", "/news/quoted", "/forum/t/1",
                                     "https://elsewhere.example/x"}));
        QVERIFY(w->panel->news->toPlainText().contains(QString::fromUtf8("Caf\xc3\xa9 opens in the Wickmoor.")));
        // Fetched once, without the launcher's User-Agent.
        auto requests = server.requests();
        QCOMPARE(requests.size(), std::size_t{2});
        auto agent = requests[0].header("User-Agent");
        QVERIFY(!agent || agent->find("Brackenway") == std::string::npos);
    }

    void failuresLeaveTheNewsEmpty_data() {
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
            case 1: server.handle("/news/launcher", Response::text(500, page, "text/html")); break;
            case 2: server.handle("/news/launcher", Response::closeBeforeStatus()); break;
            case 3: server.handle("/news/launcher", Response::resetBeforeStatus()); break;
            case 4: server.handle("/news/launcher", Response::text(200, page, "text/html").closeMidBody(40)); break;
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
        server.handle("/news/launcher", Response::ok("<p>too late</p>").idleBefore(60000));
        auto w = windowFor(server);
        QSignalSpy spy(w->panel->news, &gui::NewsView::pageFetched);
        // On screen and answering while the site is still silent.
        QVERIFY(w->frame->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), std::size_t{1}, 10000);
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
        QTest::qWait(600);  // the page arrives for a view that is gone; nothing may touch it
        QCOMPARE(server.requestCount(), std::size_t{1});
    }

    void anUnreachableSiteLeavesTheNewsEmpty() {
        installGuiSettings(base.path(), "127.0.0.1:9");
        Window w;
        QSignalSpy spy(w.panel->news, &gui::NewsView::pageFetched);
        QVERIFY(!fetched(spy));
        QVERIFY(w.panel->news->toPlainText().isEmpty());
    }
};

PKV_GUI_TEST_MAIN(TestNewsView)
#include "NewsViewTest.moc"
