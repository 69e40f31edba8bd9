// Symbols and menu-bar icons, drawn by us so that they look the same on every desktop and need no
// icon theme: each symbol name of the menus and windows maps to a glyph in a tinted disc or on its
// own. Unknown names draw nothing rather than failing. Main thread only (Qt Gui).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string_view>

namespace norvanta::views {

// The symbol as a square pixmap of the given logical size; null for an unknown name.
QPixmap symbolPixmap(std::string_view name, int size, const QColor& colour = {});
QIcon symbolIcon(std::string_view name);

// One of "MenuBarIcon-active", "-away", "-paused", "-attention", "-unpaired"; an unknown name
// draws the unpaired icon.
QIcon menuBarIcon(std::string_view name);

}  // namespace norvanta::views
