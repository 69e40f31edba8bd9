/*
 * Draws one setup flow as a window and hands the user's input back to it. The constructor
 * subscribes rebuild() to the flow's published fields, and rebuild() throws the whole content away
 * and builds the view for the current step, so no view is ever updated in place. Buttons call the
 * flow or the dismiss callback, the flow publishes a change, and that leads back to rebuild().
 * Showing the window starts a one-second timer for the code's countdown; closing it stops the
 * timer and usually resets the flow.
 */
#include "app/views/setup_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/setup_content.h"
#include "app/views/symbols.h"
#include "base/bytes.h"
#include "setup/qr_image.h"

namespace norvanta::views {
namespace {

using Case = SetupFlow::Step::Case;

const QColor accent(0x0a, 0x84, 0xff);
const QColor secondary(0x8e, 0x8e, 0x93);

QLabel* label(const std::string& text, double scale = 1.0, bool bold = false) {
    auto* made = new QLabel(QString::fromStdString(text));
    made->setWordWrap(true);
    made->setAlignment(Qt::AlignCenter);
    QFont font = made->font();
    if (scale != 1.0) font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    made->setFont(font);
    return made;
}

QLabel* title(const std::string& text) {
    return label(text, 1.5, true);
}

QLabel* symbol(std::string_view name, int size) {
    auto* made = new QLabel;
    made->setPixmap(symbolPixmap(name, size));
    made->setAlignment(Qt::AlignCenter);
    return made;
}

// A symbol and a text side by side, centred: problems, captions, explanations.
QWidget* symbolLine(std::string_view symbolName, const std::string& text, bool small) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(symbol(symbolName, small ? 14 : 18), 0, Qt::AlignTop);
    QLabel* words = label(text, small ? 0.85 : 1.0);
    words->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Short lines stay on one line; long ones wrap at 300 points.
    words->setFixedWidth(std::min(300, words->fontMetrics().horizontalAdvance(words->text()) + 4));
    layout->addWidget(words);
    layout->addStretch(1);
    return row;
}

// The code at 232 × 232 without smoothing; faded under "Code expired" once it has expired.
QPixmap codePixmap(const QrImage* code, bool expired) {
    QPixmap pixmap(codeSidePoints, codeSidePoints);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Without a code the square stays white, so the view keeps its size.
    if (code != nullptr) {
        if (expired) painter.setOpacity(0.15);
        painter.drawImage(QRect(0, 0, codeSidePoints, codeSidePoints), toQImage(*code));
        painter.setOpacity(1.0);
    }
    if (expired) {
        // The 48-point symbol is centred and raised: with a side of 232 it covers 92 to 140 across
        // and 76 to 124 down, which leaves 4 points above the text box that starts at 128.
        painter.drawPixmap(codeSidePoints / 2 - 24, codeSidePoints / 2 - 40,
                           symbolPixmap("clock.badge.xmark", 48));
        QFont font = painter.font();
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(0x3a, 0x3a, 0x3c));
        painter.drawText(QRect(0, codeSidePoints / 2 + 12, codeSidePoints, 24), Qt::AlignCenter,
                         "Code expired");
    }
    return pixmap;
}

// Steps up to the current one are filled, later ones only outlined. With current 1, index 0 shows
// a check mark, index 1 a filled "2" and index 2 an outlined "3". The index must be valid for
// labels, which is read without a bounds check.
QWidget* stepMarker(const std::vector<std::string>& labels, int index, int current) {
    constexpr int size = 22;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool reached = index <= current;
    painter.setPen(reached ? Qt::NoPen : QPen(secondary, 1.2));
    painter.setBrush(reached ? QBrush(accent) : Qt::NoBrush);
    // Inset by one pixel so that the 1.2-wide outline, which reaches 0.6 outside the ellipse, is
    // not cut off at the edge.
    painter.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    QFont font = painter.font();
    font.setPixelSize(12);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(reached ? Qt::white : secondary);
    painter.drawText(pixmap.rect(), Qt::AlignCenter,
                     index < current ? QString::fromUtf8("\u2713") : QString::number(index + 1));
    // Painting must end before the label takes the pixmap.
    painter.end();
    auto* marker = new QLabel;
    marker->setPixmap(pixmap);
    marker->setAccessibleName(QString::fromStdString(stepMarkerAccessibilityText(labels, index)));
    marker->setAccessibleDescription(
        QString::fromStdString(stepMarkerAccessibilityValue(index, current)));
    marker->setToolTip(QString::fromStdString(labels[static_cast<std::size_t>(index)]));
    return marker;
}

QPushButton* prominentButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setDefault(true);
    button->setAutoDefault(true);
    button->setMinimumWidth(140);
    return button;
}

}  // namespace

// The result owns its pixels, so it may outlive the code. The source must hold width × height
// bytes, one per pixel, without padding.
QImage toQImage(const QrImage& code) {
    const GreyImage& grey = code.image;
    QImage image(static_cast<int>(grey.width), static_cast<int>(grey.height),
                 QImage::Format_Grayscale8);
    for (std::size_t y = 0; y < grey.height; ++y) {
        // Copied row by row because QImage pads each line to a multiple of four bytes: a row of 29
        // pixels takes 32 there but 29 in the source.
        std::copy_n(grey.pixels.data() + y * grey.width, grey.width,
                    image.scanLine(static_cast<int>(y)));
    }
    return image;
}

SetupWindow::SetupWindow(std::shared_ptr<SetupFlow> flow, std::string windowID,
                         std::function<void(const std::string&)> dismiss, std::function<Date()> now)
    : flow_(std::move(flow)),
      windowID_(std::move(windowID)),
      dismiss_(std::move(dismiss)),
      now_(std::move(now)),
      self_(std::make_shared<SetupWindow*>(this)) {
    setObjectName(QString::fromStdString(windowID_));
    setWindowTitle(flow_->mode() == SetupFlow::Mode::pair ? "Pair iPhone or iPad"
                                                          : "Update Password");
    setFixedSize(480, 560);
    // The layout has to exist before the first rebuild(), which adds the content to it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 20, 36, 28);

    // Published fields outlive the window, so their observers hold it weakly.
    std::weak_ptr<SetupWindow*> weak = self_;
    // Generic because the fields have different types; the new value is ignored, since rebuild()
    // reads everything from the flow again.
    auto redraw = [weak](const auto&) {
        if (auto self = weak.lock()) (*self)->rebuild();
    };
    flow_->step().observe(redraw);
    flow_->problem().observe(redraw);
    flow_->qrCode().observe(redraw);
    flow_->codeExpiresAt().observe(redraw);
    flow_->phoneName().observe(redraw);
    flow_->traits().observe(redraw);
    flow_->progress().observe(redraw);

    timer_.setInterval(1000);
    // The timer only gets its interval here; it runs from showEvent until willClose.
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    rebuild();
}

SetupWindow::~SetupWindow() {
    *self_ = nullptr;
    // Dropping the only lasting reference makes the observers' lock() fail, so a flow that changes
    // later leaves this window alone.
    self_.reset();
}

void SetupWindow::showEvent(QShowEvent* event) {
    ClosingWindow::showEvent(event);
    onClose = [this] { willClose(); };
    // A window opened again later never shows a stale code.
    if (flow_->step()->kind == Case::showingCode) flow_->refreshCode();
    timer_.start();
    // rebuild() gives focus only in a visible window, so a field built while hidden gets it here.
    if (passwordField_) passwordField_->setFocus();
}

// Other steps do not depend on the time, and rebuilding the password step every second would
// replace the field and lose what is being typed.
void SetupWindow::tick() {
    if (flow_->step()->kind == Case::showingCode) rebuild();
}

// Builds the new content completely before adding it to the window's layout. The step is read
// afresh on each call, so any published change may trigger it.
void SetupWindow::rebuild() {
    // The old content may be the sender of the click being handled: let the event loop delete it.
    if (content_) {
        // Hidden at once, because the old content stays a child of the window until the event loop
        // deletes it and would otherwise take up room beside the new one.
        content_->hide();
        content_->deleteLater();
    }
    // The old field still exists at this point, so the QPointer would not clear itself; only
    // buildPassword sets it again.
    passwordField_ = nullptr;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(18);
    layout->setContentsMargins(0, 0, 0, 0);
    buildStepBar(layout);
    // This stretch and the one after the switch centre the step's view in the space below the bar.
    layout->addStretch(1);
    switch (flow_->step()->kind) {
        case Case::idle:
            break;
        case Case::showingCode:
            buildShowingCode(layout);
            break;
        case Case::enterPassword:
        case Case::verifying:
            buildPassword(layout);
            break;
        case Case::waitingForPhone:
            buildWaiting(layout);
            break;
        case Case::done:
            buildDone(layout);
            break;
        case Case::failed:
            buildFailed(layout);
            break;
    }
    layout->addStretch(1);
    this->layout()->addWidget(content);
    content_ = content;
    if (passwordField_ && isVisible()) passwordField_->setFocus();
}

void SetupWindow::buildStepBar(QVBoxLayout* layout) {
    const std::optional<int> current = stepBarCurrent(flow_->mode(), flow_->step()->kind);
    // Some steps have no place in the bar, and then none is drawn.
    if (!current) return;
    const std::vector<std::string> labels = stepLabels(flow_->mode());
    auto* bar = new QWidget;
    bar->setObjectName("stepBar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    for (int index = 0; index < static_cast<int>(labels.size()); ++index) {
        // Lines go between markers only: three labels give two lines.
        if (index > 0) {
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setFixedWidth(40);
            row->addWidget(line);
        }
        auto* column = new QVBoxLayout;
        column->addWidget(stepMarker(labels, index, *current), 0, Qt::AlignHCenter);
        QLabel* name = label(labels[static_cast<std::size_t>(index)], 0.8);
        column->addWidget(name);
        row->addLayout(column);
    }
    row->addStretch(1);
    layout->addWidget(bar);
}

// The panel is computed from the expiry and the current time on each rebuild, so the code's
// fading, the bar and the caption agree with each other.
void SetupWindow::buildShowingCode(QVBoxLayout* layout) {
    layout->addWidget(title("Pair your iPhone or iPad"));
    layout->addWidget(label(std::string("Open Norvanta on your ") + "iPhone or iPad" +
                            ", tap Pair with Mac and scan this code."));
    if (const auto& problem = flow_->problem().get()) {
        layout->addWidget(symbolLine("exclamationmark.circle.fill", *problem, true));
    }
    const CodePanel panel = codePanel(flow_->codeExpiresAt().get(), now_());
    auto* code = new QLabel;
    code->setObjectName("pairingCode");
    code->setFixedSize(codeSidePoints, codeSidePoints);
    // The code may be null, and codePixmap then draws an empty square.
    code->setPixmap(codePixmap(flow_->qrCode().get().get(), panel.isExpired));
    code->setAccessibleName(QString::fromStdString(panel.accessibilityLabel));
    layout->addWidget(code, 0, Qt::AlignHCenter);

    auto* track = new QWidget;
    track->setFixedSize(codeSidePoints, 4);
    // The fill is placed by hand inside the track, without a layout, so that its width can follow
    // the remaining time.
    auto* fill = new QFrame(track);
    fill->setObjectName("codeBar");
    // Adding 0.5 rounds to the nearest point: a fraction of 0.3 of 232 is 69.6 and gives 70, where
    // plain truncation would give 69.
    fill->setGeometry(0, 0, static_cast<int>(panel.barFraction * codeSidePoints + 0.5), 4);
    fill->setStyleSheet("background-color: #0a84ff; border-radius: 2px;");
    layout->addWidget(track, 0, Qt::AlignHCenter);

    layout->addWidget(symbolLine(panel.captionSymbol, panel.caption, true));
    auto* newCode = new QPushButton(QIcon(symbolPixmap("arrow.clockwise", 16)), "New Code");
    // The refresh can rebuild the view while this button's click is still being handled, which is
    // why rebuild() defers the deletion.
    QObject::connect(newCode, &QPushButton::clicked, this, [this] { flow_->refreshCode(); });
    layout->addWidget(newCode, 0, Qt::AlignHCenter);
}

// Serves both entering and verifying. A problem takes the place of the explanation, so there is
// one line under the field in either case.
void SetupWindow::buildPassword(QVBoxLayout* layout) {
    const PasswordTexts texts =
        passwordTexts(flow_->mode(), flow_->phoneName().get(), flow_->traits().get());
    layout->addWidget(symbol("key.fill", 56));
    layout->addWidget(title(texts.title));
    layout->addWidget(label(texts.line));
    auto* field = new QLineEdit;
    field->setObjectName("password");
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText("Mac password");
    field->setFixedWidth(280);
    layout->addWidget(field, 0, Qt::AlignHCenter);
    passwordField_ = field;
    if (const auto& problem = flow_->problem().get()) {
        layout->addWidget(symbolLine("exclamationmark.circle.fill", *problem, true));
    } else {
        layout->addWidget(symbolLine("lock.fill", texts.explanation, true));
    }
    const bool verifying = flow_->step()->kind == Case::verifying;
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    if (verifying) {
        auto* busy = new QProgressBar;
        // An empty range makes the bar show activity without a percentage.
        busy->setRange(0, 0);
        busy->setFixedWidth(60);
        busy->setTextVisible(false);
        row->addWidget(busy);
    }
    QPushButton* proceed = prominentButton("Continue");
    // The field starts empty and textChanged comes only with an edit, so the button has to start
    // disabled.
    proceed->setEnabled(false);
    row->addWidget(proceed);
    row->addStretch(1);
    layout->addLayout(row);
    // The captured flag cannot go stale, because a change of step builds a new field and button.
    QObject::connect(field, &QLineEdit::textChanged, proceed,
                     [proceed, verifying](const QString& text) {
                         proceed->setEnabled(!text.isEmpty() && !verifying);
                     });
    // Return does not pass through the button, so its disabled state does not stop this path;
    // submit() checks the text and the step itself.
    QObject::connect(field, &QLineEdit::returnPressed, this, [this] { submit(); });
    QObject::connect(proceed, &QPushButton::clicked, this, [this] { submit(); });
}

void SetupWindow::buildWaiting(QVBoxLayout* layout) {
    const auto& progress = flow_->progress().get();
    const WaitingTexts texts = waitingTexts(progress, flow_->traits().get());
    // Both symbols depend on the biometry symbol; without it the device symbol is left out too.
    if (!texts.biometrySymbol.empty()) {
        layout->addWidget(symbol(texts.biometrySymbol, 40));
        layout->addWidget(symbol(texts.deviceSymbol, 48));
    }
    layout->addWidget(title(texts.title));
    layout->addWidget(label(texts.line));
    // The title and line are enough for one device or none; the list is for two or more.
    if (progress.size() <= 1) return;
    for (const SetupFlow::DeviceProgress& device : progress) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        QLabel* name = label(device.name);
        name->setMinimumWidth(180);
        name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row->addWidget(name);
        using Status = SetupFlow::DeviceProgress::Status;
        if (device.status == Status::confirmed) {
            row->addWidget(symbol("checkmark.circle.fill", 16));
        } else if (device.status == Status::notConfirmed) {
            row->addWidget(symbol("exclamationmark.triangle.fill", 16));
        } else if (device.status == Status::waiting) {
            auto* busy = new QProgressBar;
            busy->setRange(0, 0);
            busy->setFixedWidth(40);
            busy->setTextVisible(false);
            row->addWidget(busy);
        }
        // Confirmed is green, waiting keeps the default colour and any other status is orange.
        QLabel* status = label(progressStatusText(device.status), 0.9);
        status->setStyleSheet(device.status == Status::confirmed ? "color: #30d158;"
                              : device.status == Status::waiting ? ""
                                                                 : "color: #ff9f0a;");
        row->addWidget(status);
        row->addStretch(1);
        layout->addLayout(row);
    }
}

void SetupWindow::buildDone(QVBoxLayout* layout) {
    layout->addWidget(symbol("checkmark.circle.fill", 56));
    layout->addWidget(title(flow_->step()->title));
    layout->addWidget(label(doneLine(flow_->progress().get(), flow_->traits().get())));
    QPushButton* done = prominentButton("Done");
    // Closing goes through the owner's callback, by identifier, rather than directly.
    QObject::connect(done, &QPushButton::clicked, this, [this] { dismiss_(windowID_); });
    layout->addWidget(done, 0, Qt::AlignHCenter);
}

void SetupWindow::buildFailed(QVBoxLayout* layout) {
    layout->addWidget(symbol("exclamationmark.triangle.fill", 56));
    layout->addWidget(title(flow_->step()->title));
    // The detail is optional; without it only the title explains the failure.
    if (const auto& detail = flow_->step()->detail) layout->addWidget(label(*detail));
    QPushButton* close = prominentButton("Close");
    QObject::connect(close, &QPushButton::clicked, this, [this] { dismiss_(windowID_); });
    layout->addWidget(close, 0, Qt::AlignHCenter);
}

// Both the button and the Return key end here. Empty input, or any step but enterPassword, is
// ignored, so a second press during verification sends nothing.
void SetupWindow::submit() {
    if (!passwordField_ || passwordField_->text().isEmpty()) return;
    if (flow_->step()->kind != Case::enterPassword) return;
    QByteArray utf8 = passwordField_->text().toUtf8();
    SecretBytes password;
    // Room for a typical password up front, so the buffer is not reallocated while it grows.
    password.resize(std::max<std::size_t>(64, static_cast<std::size_t>(utf8.size())));
    std::copy(utf8.begin(), utf8.end(), password.data());
    // Cuts the buffer to the bytes in use: a 5-byte password is copied into 64 bytes and then
    // trimmed to 5, so no padding reaches the flow.
    password.resize(static_cast<std::size_t>(utf8.size()));
    // Only after the copy above, as this wipes the source.
    secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    // Cleared before the flow is called, since a change of step may rebuild the view and leave
    // passwordField_ null or pointing to a new field.
    passwordField_->clear();
    flow_->submitPassword(std::move(password));
}

// Runs when the window closes, while the object itself lives on for the next opening.
void SetupWindow::willClose() {
    timer_.stop();
    // Before the reset, which can rebuild the view and drop the pointer to this field.
    if (passwordField_) passwordField_->clear();
    // A flow waiting for the phone goes on without the window, and opening it again shows that
    // step; from any other step the next opening starts from a reset flow.
    if (flow_->step()->kind != Case::waitingForPhone) flow_->reset();
}

}  // namespace norvanta::views
