#include "app/views/getting_started_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/symbols.h"

namespace norvanta::views {
namespace {

constexpr int markerSize = 34;

QPixmap stepMarker(int number, bool done) {
    if (done) return symbolPixmap("checkmark", markerSize, QColor(0x30, 0xd1, 0x58));
    QPixmap pixmap(markerSize, markerSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x8e, 0x8e, 0x93), 1.5));
    // The inset keeps the outline inside the pixmap: the 1.5 wide pen reaches 0.75 beyond the
    // rectangle, which starts at 1, so the stroke begins at 0.25 and is not cut off.
    painter.drawEllipse(QRectF(1, 1, markerSize - 2, markerSize - 2));
    QFont font = painter.font();
    font.setPixelSize(16);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString::number(number));
    return pixmap;
}

// The label is returned without a parent; it gets one, and with it an owner, once its layout
// belongs to the window.
QLabel* headline(const QString& text) {
    auto* label = new QLabel(text);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

QLabel* wrapped(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

// One numbered step: the marker on the left, the given texts and widgets on the right.
QVBoxLayout* addStep(QVBoxLayout* parent, QLabel* marker) {
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    marker->setFixedSize(markerSize, markerSize);
    marker->setAlignment(Qt::AlignTop);
    row->addWidget(marker, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    row->addLayout(column, 1);
    parent->addLayout(row);
    return column;
}

}  // namespace

GettingStartedWindowController::GettingStartedWindowController(GettingStartedOptions options)
    : options_(std::move(options)) {}

GettingStartedWindowController::~GettingStartedWindowController() {
    if (window_) {
        // The handler captures this controller, so it is detached before the window goes. The
        // caller's onClose is not run on this path.
        window_->onClose = nullptr;
        delete window_.data();
    }
}

QString administratorPromptsText(bool isAuthenticationAgent) {
    if (isAuthenticationAgent) {
        return "Administrator prompts come to Norvanta itself, as this desktop's authentication "
               "agent: your password goes only to the system's own check.";
    }
    return "Another program answers this desktop's administrator prompts, so Norvanta cannot. "
           "To let Norvanta answer them, keep your desktop's own authentication agent from "
           "starting (remove it from your startup programs) and start Norvanta again. Or set "
           "trustDesktopAgent=true in ~/.config/Norvanta/Norvanta.conf to fill that agent's "
           "dialog through accessibility; any program you run could then pose as that dialog "
           "and receive your password.";
}

void GettingStartedWindowController::show(bool isAccessibilityTrusted, std::function<void()> onPair,
                                          std::function<void()> onClose) {
    onClose_ = std::move(onClose);
    isAccessibilityTrusted_ = isAccessibilityTrusted;
    auto* window = new ClosingWindow;
    window->setObjectName("getting-started");
    window->setWindowTitle("Getting Started");
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(18);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(menuBarIcon("MenuBarIcon-active").pixmap(40, 40));
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* headerTexts = new QVBoxLayout;
    auto* title = headline("Norvanta lives in the menu bar");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);
    headerTexts->addWidget(title);
    headerTexts->addWidget(
        wrapped("Click the Norvanta icon in the menu bar to pair, pause or test Norvanta."));
    header->addLayout(headerTexts, 1);
    layout->addLayout(header);

    if (options_.isAuthenticationAgent) {
        auto* admin = wrapped(administratorPromptsText(options_.isAuthenticationAgent()));
        admin->setObjectName("administratorPrompts");
        layout->addWidget(admin);
    }

    accessibilityMarker_ = new QLabel;
    QVBoxLayout* step1 = addStep(layout, accessibilityMarker_);
    step1->addWidget(headline("Allow Accessibility"));
    accessibilityText_ = wrapped("");
    step1->addWidget(accessibilityText_);
    auto* hint = wrapped("Already in the list? Remove Norvanta with − and add it again.");
    QFont caption = hint->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    hint->setFont(caption);
    step1->addWidget(hint);
    auto* openSettings = new QPushButton("Open Settings");
    QObject::connect(openSettings, &QPushButton::clicked, window, [this] {
        if (options_.openAccessibilitySettings) options_.openAccessibilitySettings();
    });
    step1->addWidget(openSettings, 0, Qt::AlignLeft);

    auto* marker2 = new QLabel;
    marker2->setPixmap(stepMarker(2, false));
    QVBoxLayout* step2 = addStep(layout, marker2);
    step2->addWidget(headline("Get Norvanta on your iPhone or iPad"));
    step2->addWidget(
        wrapped("Scan this code with the camera of your iPhone or iPad to open the App Store."));
    auto* code = new QLabel;
    code->setObjectName("storeCode");
    code->setAccessibleName("QR code for the Norvanta App Store page");
    if (!options_.storeCode.isNull()) {
        code->setPixmap(QPixmap::fromImage(
            options_.storeCode.scaled(140, 140, Qt::KeepAspectRatio, Qt::FastTransformation)));
    }
    step2->addWidget(code, 0, Qt::AlignLeft);
    auto* link =
        new QLabel(QString("<a href=\"%1\">%1</a>").arg(options_.storeURL.toHtmlEscaped()));
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    step2->addWidget(link);

    auto* marker3 = new QLabel;
    marker3->setPixmap(stepMarker(3, false));
    QVBoxLayout* step3 = addStep(layout, marker3);
    step3->addWidget(headline("Pair your iPhone or iPad"));
    step3->addWidget(
        wrapped("Open Norvanta on your iPhone or iPad, tap Pair with Mac and scan the "
                "code Norvanta shows here."));

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* later = new QPushButton("Later");
    later->setAutoDefault(false);
    QObject::connect(later, &QPushButton::clicked, window, [window] { window->close(); });
    auto* pair = new QPushButton("Pair iPhone or iPad…");
    pair->setDefault(true);
    pair->setAutoDefault(true);
    QObject::connect(pair, &QPushButton::clicked, window, [window, onPair = std::move(onPair)] {
        window->close();
        if (onPair) onPair();
    });
    footer->addWidget(later);
    footer->addWidget(pair);
    layout->addLayout(footer);

    window->setFixedWidth(540);
    window->onClose = [this] { willClose(); };
    window_ = window;
    updateAccessibilityStep();
    window->show();
    bringToFront();
    pair->setFocus();
}

void GettingStartedWindowController::setAccessibilityTrusted(bool trusted) {
    if (trusted == isAccessibilityTrusted_) return;
    isAccessibilityTrusted_ = trusted;
    updateAccessibilityStep();
}

void GettingStartedWindowController::bringToFront() {
    if (!window_) return;
    window_->raise();
    window_->activateWindow();
}

void GettingStartedWindowController::updateAccessibilityStep() {
    // These pointers turn null once the window is deleted; a change of the flag then only updates
    // the field.
    if (!accessibilityMarker_ || !accessibilityText_) return;
    accessibilityMarker_->setPixmap(stepMarker(1, isAccessibilityTrusted_));
    // The marker is a picture, so its state is also given as text for screen readers.
    accessibilityMarker_->setAccessibleName(isAccessibilityTrusted_ ? "done" : "1");
    accessibilityText_->setText(isAccessibilityTrusted_
                                    ? "Norvanta can fill in password prompts."
                                    : "Norvanta needs Accessibility access to fill in password "
                                      "prompts.");
}

// Both members are emptied before the callback runs, so a callback that calls show again keeps its
// new window and handler. deleteLater is needed because this runs inside the window's own close
// event, where deleting it at once would destroy an object still in use.
void GettingStartedWindowController::willClose() {
    std::function<void()> onClose = std::exchange(onClose_, nullptr);
    if (window_) std::exchange(window_, nullptr)->deleteLater();
    if (onClose) onClose();
}

}  // namespace norvanta::views
