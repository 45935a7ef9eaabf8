// SPDX-License-Identifier: Apache-2.0
#pragma once

// The window's style sheets. Every text in the window has its size in pixels, as the pictures do: a size
// in points follows the screen's logical DPI, which a per-screen scale factor divides while the
// pictures keep their size.
namespace pkv::gui {

// The bar's percentage in bold: at this size regular strokes, white over the fill, read poorly.
inline constexpr const char* LAUNCHER_CSS =
    "QProgressBar {color: white; font-size: 13px; font-weight: bold;}\n"
    "QMainWindow {background: transparent; font-family: Arial;}";
inline constexpr const char* LINEEDIT_CSS =
    "QLineEdit {font-size: 13px; border: none; background-color: #181818; color: white;}";
inline constexpr const char* LABEL_CSS = "QLabel {color:white; font-size: 13px;}";
inline constexpr const char* CHECKBOX_CSS = "QCheckBox {color:white; font-size: 13px;}";
inline constexpr const char* NEWSVIEW_CSS =
    "QTextBrowser {background: transparent; border: 0; font-size: 13px;}\n"
    "QTextEdit {background: transparent; border: 0;}";
inline constexpr const char* COMBOBOX_CSS =
    "QComboBox {border: none; background-color: #181818; color: white; font-size: 13px;}";
inline constexpr const char* BUTTON_CSS = "background:transparent;";
inline constexpr const char* USER_LIST_CSS = "QListView::item{height: 40px}";

}  // namespace pkv::gui
