// SPDX-License-Identifier: Apache-2.0
#include "gui/ResourcePixmap.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include "settings/Settings.h"

namespace pkv::gui {
namespace {

// "dir/name.png" -> "dir/name@2x.png"
QString doubleSizePath(const QString& path) {
    QFileInfo info(path);
    QString file = info.suffix().isEmpty() ? info.fileName() + "@2x" : info.completeBaseName() + "@2x." + info.suffix();
    return info.dir().filePath(file);
}

}  // namespace

QPixmap loadResourcePixmap(const std::string& name) {
    const QString path = QString::fromStdString(settings().resource_path(name));
    // QPixmap's loader does not look for "@2x" files itself. The highest ratio of all screens decides,
    // as for Qt's own icons: the window may be moved to that screen.
    if (qApp && qApp->devicePixelRatio() > 1.0) {
        QPixmap sharp(doubleSizePath(path));
        if (!sharp.isNull()) {
            sharp.setDevicePixelRatio(2.0);
            return sharp;
        }
    }
    return QPixmap(path);
}

QSize logicalSize(const QPixmap& pixmap) { return (QSizeF(pixmap.size()) / pixmap.devicePixelRatio()).toSize(); }

}  // namespace pkv::gui
