/*
 * Paints the symbols and menu-bar icons at run time with QPainter. A symbol name is looked up in a
 * fixed table, and its glyph is drawn in white on a coloured disc or in dark grey on its own; an
 * icon gathers that picture in several sizes. Menu-bar icons take another path: a phone outline on
 * a 16-unit grid, then a badge or a slash. Both paths share the colours and the glyph drawing, and
 * nothing is cached between calls.
 */
#include "app/views/symbols.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <array>

namespace norvanta::views {
namespace {

struct Symbol {
    std::string_view name;
    const char* glyph;  // UTF-8
    QColor tint;        // the disc's colour; invalid = glyph alone
};

const QColor accent(0x0a, 0x84, 0xff);
const QColor warning(0xff, 0x9f, 0x0a);
const QColor success(0x30, 0xd1, 0x58);
const QColor neutral(0x8e, 0x8e, 0x93);

// Glyphs from the Basic Multilingual Plane's symbol blocks, which DejaVu (Debian's default
// fonts) covers; no emoji font is needed.
const std::array symbols{
    Symbol{"exclamationmark.triangle.fill", "\u26a0", warning},
    Symbol{"exclamationmark.circle.fill", "!", warning},
    Symbol{"checkmark.circle.fill", "\u2713", success},
    Symbol{"checkmark", "\u2713", QColor()},
    Symbol{"iphone", "\u25af", accent},
    Symbol{"iphone.gen3", "\u25af", accent},
    Symbol{"ipad", "\u25ad", accent},
    Symbol{"iphone.slash", "\u2298", neutral},
    Symbol{"iphone.radiowaves.left.and.right", "\u25af", success},
    Symbol{"plus.circle", "+", accent},
    Symbol{"key", "\u26b7", accent},
    Symbol{"key.fill", "\u26b7", accent},
    Symbol{"pause", "\u2016", neutral},
    Symbol{"pause.circle", "\u2016", neutral},
    Symbol{"play.circle", "\u25b6", accent},
    Symbol{"arrow.triangle.2.circlepath", "\u21bb", accent},
    Symbol{"arrow.clockwise", "\u21bb", QColor()},
    Symbol{"timer", "\u25d4", QColor()},
    Symbol{"clock.badge.xmark", "\u2715", neutral},
    Symbol{"lock.fill", "\u26b7", QColor()},
    Symbol{"faceid", "\u263a", accent},
    Symbol{"touchid", "\u25ce", accent},
    Symbol{"accessibility", "\u267f", accent},
    Symbol{"antenna.radiowaves.left.and.right", "\u2301", accent},
};

// Exact, case-sensitive match by linear search. The result points into the static table, so it
// stays valid after the call.
const Symbol* find(std::string_view name) {
    for (const Symbol& symbol : symbols) {
        if (symbol.name == name) return &symbol;
    }
    return nullptr;
}

void drawGlyph(QPainter& painter, const QRectF& box, const char* glyph, const QColor& colour) {
    QFont font = painter.font();
    // The glyph takes 62% of the box height, cut to whole pixels: a 32-pixel box gives 19. The
    // minimum matters for small badges: a dot 7 pixels high gives 4.34, cut to 4 and raised to 6.
    font.setPixelSize(std::max(6, static_cast<int>(box.height() * 0.62)));
    font.setBold(true);
    // The font and pen stay changed on the painter, so a caller that draws more afterwards must
    // set its own.
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(box, Qt::AlignCenter, QString::fromUtf8(glyph));
}

}  // namespace

QPixmap symbolPixmap(std::string_view name, int size, const QColor& colour) {
    const Symbol* symbol = find(name);
    if (symbol == nullptr || size <= 0) return {};
    QPixmap pixmap(size, size);
    // A new QPixmap starts with undefined contents; without the fill, the area around the disc
    // would show them.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size, size);
    // A valid colour from the caller also gives a disc to a symbol whose table entry has none:
    // "checkmark" with a colour becomes a white glyph on a disc.
    const QColor tint = colour.isValid() ? colour : symbol->tint;
    if (tint.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        // The one-pixel inset keeps the antialiased edge from being cut off at the pixmap's
        // border.
        painter.drawEllipse(box.adjusted(1, 1, -1, -1));
        drawGlyph(painter, box, symbol->glyph, Qt::white);
    } else {
        drawGlyph(painter, box, symbol->glyph, QColor(0x3a, 0x3a, 0x3c));
    }
    return pixmap;
}

QIcon symbolIcon(std::string_view name) {
    QIcon icon;
    for (int size : {16, 22, 32}) {
        const QPixmap pixmap = symbolPixmap(name, size);
        // An unknown name yields null pixmaps, so the icon stays empty.
        if (!pixmap.isNull()) icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon menuBarIcon(std::string_view name) {
    // A phone outline with a state badge: the badge colour and mark tell the state at a glance.
    struct Badge {
        std::string_view name;
        QColor colour;
        const char* mark;
    };
    static const std::array badges{
        Badge{"MenuBarIcon-active", success, ""},
        Badge{"MenuBarIcon-away", neutral, ""},
        Badge{"MenuBarIcon-paused", neutral, "\u2016"},
        Badge{"MenuBarIcon-attention", warning, "!"},
        Badge{"MenuBarIcon-unpaired", QColor(), ""},
    };
    // The fallback for unknown names is taken by position, so the unpaired entry must stay last.
    const Badge* badge = &badges.back();
    for (const Badge& candidate : badges) {
        if (candidate.name == name) badge = &candidate;
    }
    QIcon icon;
    for (int size : {16, 22, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Coordinates below are in sixteenths of the icon's side, so at size 32 one unit is 2
        // pixels.
        const qreal unit = size / 16.0;
        QPainterPath phone;
        phone.addRoundedRect(QRectF(3.5 * unit, 1 * unit, 7 * unit, 13 * unit), 1.5 * unit,
                             1.5 * unit);
        painter.setPen(QPen(QColor(0x3a, 0x3a, 0x3c), 1.2 * unit));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(phone);
        if (badge->colour.isValid()) {
            // The dot ends at 15.5 of 16 units and is painted after the outline, covering the
            // phone's lower right corner.
            const QRectF dot(8.5 * unit, 8.5 * unit, 7 * unit, 7 * unit);
            painter.setPen(Qt::NoPen);
            painter.setBrush(badge->colour);
            painter.drawEllipse(dot);
            if (*badge->mark != '\0') drawGlyph(painter, dot, badge->mark, Qt::white);
        } else {
            // The outline's pen is still set here, so the slash gets the same colour and width.
            painter.drawLine(QPointF(2 * unit, 14.5 * unit), QPointF(12 * unit, 0.5 * unit));
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace norvanta::views
