// SPDX-License-Identifier: Apache-2.0
// An image source as a news page names it, checked as the news view checks it before fetching, against
// a page on a named host and one on an address with a port.
#include <QString>
#include <QUrl>

#include <string>

#include "FuzzTarget.h"
#include "gui/NewsView.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString source = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    for (const char* page : {"https://news.test/news/launcher", "https://127.0.0.1:8443/news/a/b?c=d"}) {
        const QUrl pageUrl(QString::fromLatin1(page));
        const std::optional<QString> url = pkv::gui::newsImageUrl(source, pageUrl);
        if (!url) continue;
        const QString origin = pageUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
        pkv::fuzz::check(url->startsWith(origin + "/"), "an image address starts with the page's origin and a slash");
        for (QChar c : *url) {
            pkv::fuzz::check(c.unicode() > 0x20 && c.unicode() < 0x7f && c != '\\' && c != '#',
                             "an image address is printable ASCII without a backslash or fragment");
        }
        const QUrl again(*url, QUrl::StrictMode);
        pkv::fuzz::check(again.isValid() && again.host() == pageUrl.host() && again.port() == pageUrl.port(),
                         "an image address reads back as the page's host and port");
        pkv::fuzz::check(pkv::gui::newsImageUrl(*url, pageUrl) == url, "an image address is its own address");
    }
    return 0;
}
