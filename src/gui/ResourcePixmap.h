// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QPixmap>

#include <string>

namespace pkv::gui {

// The picture at `name` under the resources (e.g. "resources/Background.png"), resolved through the
// settings' resource path. On a screen of device pixel ratio above 1 the double-size picture beside it
// ("Background@2x.png") is taken when it can be read, with device pixel ratio 2, so that it covers the
// same logical size; otherwise the original. A picture that cannot be read is a null pixmap.
QPixmap loadResourcePixmap(const std::string& name);

// The size a pixmap covers on screen, in logical pixels.
QSize logicalSize(const QPixmap& pixmap);

}  // namespace pkv::gui
