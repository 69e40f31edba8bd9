// The setup window over a real setup flow (link double, real store and vault, simulated
// directory and key store, virtual time), rendered offscreen: what each step shows, the code
// read back from the window's own pixels, and what closing the window does to the flow.
#include "app/views/setup_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/testing/fake_link.h"
#include "crypto/crypto.h"
#include "platform/testing/capturing_log_sink.h"
#include "setup/testing/qr_decode.h"
#include "setup/testing/qr_recorder.h"
#include "state/testing/sample_state.h"
#include "world/world.h"

namespace norvanta::views {
namespace {

using Case = SetupFlow::Step::Case;
// The accented letters make the password longer in bytes than in characters, 16 against 14, so a
// submit that counted characters would cut it short.
const std::string macPassword = "wachtwoord één";

// Only labels that would be visible with the window. Content replaced by a rebuild is hidden at
// once, so its texts are left out even before it is deleted.
QStringList texts(QWidget* window) {
    QStringList found;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->isVisibleTo(window)) found << label->text();
    }
    return found;
}

// Null when no visible button has this text. The tests use the result directly, so ask only for a
// button of the current step.
QPushButton* button(QWidget* window, const QString& title) {
    for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
        if (candidate->text() == title && candidate->isVisibleTo(window)) return candidate;
    }
    return nullptr;
}

// Deletes replaced content, then lets the layout and painting catch up. The explicit call is
// needed because processEvents alone does not carry out deferred deletions when no event loop is
// running.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Settles first so that the picture shows the current step; the folder is made if needed.
void screenshot(QWidget* window, const QString& name) {
    settle();
    QDir().mkpath(NORVANTA_SCREENSHOT_DIR);
    EXPECT_TRUE(window->grab().save(QString(NORVANTA_SCREENSHOT_DIR) + "/" + name + ".png"));
}

// The code as the window drew it, read back by a decoder.
std::optional<std::string> codeOnScreen(QWidget* window) {
    // Call settle() first: until the old content is deleted, its label has the same name and may
    // be the one found.
    auto* code = window->findChild<QLabel*>("pairingCode");
    if (code == nullptr) return std::nullopt;
    const QImage image = code->grab().toImage().convertToFormat(QImage::Format_Grayscale8);
    GreyImage grey{
        static_cast<std::size_t>(image.width()), static_cast<std::size_t>(image.height()), {}};
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        // Takes just the visible width of each line, because QImage may pad its lines and the
        // decoder's image has no padding.
        grey.pixels.insert(grey.pixels.end(), line, line + image.width());
    }
    // A quiet border around the drawn code, as any screen has around it.
    return testing::decodeQr(grey);
}

// The window runs on the world's virtual clock and its dismiss callback only records the
// identifier, so a test can tell a request to close from the closing itself.
class SetupWindowTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(store->saveAndCommit(MacState::fresh()));
        // The recorder goes in before the services are taken from the world, so that the flow's
        // codes pass through it.
        world.makeQrCode = qr.maker();
        SetupFlow::Services services = world.setupServices();
        // Replaces the world's link with one through which the tests can deliver a pairing
        // request.
        services.link = link;
        flow = SetupFlow::create(SetupFlow::Mode::pair, std::move(services));
        window = std::make_unique<SetupWindow>(
            flow, "pair", [this](const std::string& id) { dismissed.push_back(id); },
            [t = time] { return t->now(); });
    }

    void typeAndSubmit(const std::string& password) {
        QLineEdit* field = window->passwordField();
        ASSERT_NE(field, nullptr);
        field->setText(QString::fromStdString(password));
        button(window.get(), "Continue")->click();
        // The old field can still be read here even if the click rebuilt the view, because its
        // deletion waits for settle().
        EXPECT_TRUE(field->text().isEmpty());
        settle();
        // Virtual time moves on by a second for work that the flow has scheduled, and the second
        // settle() shows its result.
        time->advance(1);
        settle();
    }

    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    // Declared after the sink and before the time, link and stores, which are taken from it:
    // members are initialised in this order.
    World world{{.logSink = sink, .password = macPassword, .macName = "Werkplek"}};
    std::shared_ptr<VirtualTime> time = world.time;
    std::shared_ptr<norvanta::testing::FakeLink> link =
        std::make_shared<norvanta::testing::FakeLink>(world.scheduler);
    std::shared_ptr<StateStore> store = world.stateStore();
    std::shared_ptr<SimKeyStore> keyStore = world.keyStore;
    norvanta::testing::QrRecorder qr;
    std::shared_ptr<SetupFlow> flow;
    std::unique_ptr<SetupWindow> window;
    std::vector<std::string> dismissed;
};

TEST_F(SetupWindowTest, CodeStepShowsAReadableCodeThatExpiresAndRenews) {
    flow->start();
    window->show();
    // Showing the window asks for a fresh code; the one drawn is the one the phone would read.
    ASSERT_EQ(qr.texts().size(), 2u);
    settle();
    EXPECT_EQ(window->windowTitle(), "Pair iPhone or iPad");
    EXPECT_EQ(codeOnScreen(window.get()), qr.last());
    EXPECT_TRUE(texts(window.get()).contains("Pair your iPhone or iPad"));
    EXPECT_TRUE(texts(window.get()).contains("This code expires in 120 s."));
    screenshot(window.get(), "pair-code");

    // One second past the 120 that the caption announced.
    time->advance(121);
    // Called by hand because the window's timer follows real time, which the virtual clock does
    // not move.
    window->tick();
    settle();
    EXPECT_TRUE(texts(window.get()).contains("This code has expired."));
    EXPECT_EQ(window->findChild<QLabel*>("pairingCode")->accessibleName(), "Pairing code, expired");
    screenshot(window.get(), "pair-code-expired");

    button(window.get(), "New Code")->click();
    settle();
    // One code from start(), one from showing the window and one from the button.
    EXPECT_EQ(qr.texts().size(), 3u);
    EXPECT_TRUE(texts(window.get()).contains("This code expires in 120 s."));
    EXPECT_EQ(codeOnScreen(window.get()), qr.last());
}

TEST_F(SetupWindowTest, PasswordStepSubmitsThroughTheFlowAndClearsTheField) {
    flow->start();
    window->show();
    // The request is built from the text of the newest code, just as a phone that scanned it would
    // do.
    auto invite = PairingInvite::fromURL(qr.last());
    ASSERT_TRUE(invite);
    const Uuid phoneID = randomUuid();
    auto request = PairRequest::make(*invite, phoneID, "Telefoon van Eva",
                                     norvanta::testing::samplePeerKeys());
    ASSERT_TRUE(request);
    ASSERT_TRUE(link->deliverPairRequest(*request, randomUuid()));
    settle();
    ASSERT_EQ(flow->step()->kind, Case::enterPassword);
    QLineEdit* field = window->passwordField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), "Mac password");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(button(window.get(), "Continue")->isEnabled());
    EXPECT_TRUE(
        texts(window.get())
            .contains("Paired with Telefoon van Eva. Enter the password of this Mac account."));
    screenshot(window.get(), "pair-password");

    typeAndSubmit("wrong");
    // A wrong password keeps the step and puts the problem on screen, so the user can try again.
    EXPECT_EQ(flow->step()->kind, Case::enterPassword);
    ASSERT_TRUE(flow->problem().get());
    EXPECT_TRUE(texts(window.get()).contains(QString::fromStdString(*flow->problem().get())));

    typeAndSubmit(macPassword);
    ASSERT_EQ(flow->step()->kind, Case::waitingForPhone);
    EXPECT_TRUE(texts(window.get()).contains("Check your iPhone"));
    screenshot(window.get(), "pair-waiting");

    // Closing while the flow waits for the phone keeps it waiting.
    window->close();
    EXPECT_EQ(flow->step()->kind, Case::waitingForPhone);
}

TEST_F(SetupWindowTest, ClosingTheWindowResetsTheFlowAndFailedStepsClose) {
    flow->start();
    window->show();
    window->close();
    EXPECT_EQ(flow->step()->kind, Case::idle);

    // A flow that cannot make its identity fails; "Close" dismisses the window by its id.
    keyStore->setAvailable(false);
    flow->start();
    window->show();
    settle();
    ASSERT_EQ(flow->step()->kind, Case::failed);
    EXPECT_TRUE(texts(window.get()).contains(QString::fromStdString(flow->step()->title)));
    screenshot(window.get(), "pair-failed");
    button(window.get(), "Close")->click();
    // One entry shows that the earlier close() did not go through the dismiss callback.
    EXPECT_EQ(dismissed, std::vector<std::string>{"pair"});
}

}  // namespace
}  // namespace norvanta::views
