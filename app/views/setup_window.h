// The setup window: the face of one setup flow (pairing, or updating the password). It shows a
// step bar and one view per step, redraws whenever a published field of the flow changes and
// every second while a code is shown, and passes the user's input back to the flow. It holds no
// logic beyond what to show. The typed password goes to the flow as bytes in a wiping buffer and
// the field is cleared at once; closing the window clears it too and resets the flow unless the
// flow is waiting for the devices. Main thread only.
#pragma once

#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "app/views/closing_window.h"
#include "base/date.h"
#include "setup/setup_flow.h"

class QLineEdit;
class QVBoxLayout;

namespace norvanta {
struct QrImage;
}

namespace norvanta::views {

// The code as a Qt image, one pixel per pixel of ours.
QImage toQImage(const QrImage& code);

class SetupWindow final : public ClosingWindow {
public:
    // dismiss closes the window with the given identifier ("pair" or "update-password").
    SetupWindow(std::shared_ptr<SetupFlow> flow, std::string windowID,
                std::function<void(const std::string& windowID)> dismiss,
                std::function<Date()> now = &Date::now);
    ~SetupWindow() override;

    const std::string& windowID() const { return windowID_; }
    // Redraws what depends on the time (the code's countdown); the window's own timer calls it
    // every second.
    void tick();
    // The password field while the password step is shown, else null.
    QLineEdit* passwordField() const { return passwordField_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void buildStepBar(QVBoxLayout* layout);
    void buildShowingCode(QVBoxLayout* layout);
    void buildPassword(QVBoxLayout* layout);
    void buildWaiting(QVBoxLayout* layout);
    void buildDone(QVBoxLayout* layout);
    void buildFailed(QVBoxLayout* layout);
    void submit();
    void willClose();

    std::shared_ptr<SetupFlow> flow_;
    std::string windowID_;
    std::function<void(const std::string&)> dismiss_;
    std::function<Date()> now_;
    QPointer<QWidget> content_;
    QPointer<QLineEdit> passwordField_;
    QTimer timer_;
    // Observers of the flow outlive the window; they check this before touching it.
    std::shared_ptr<SetupWindow*> self_;
};

}  // namespace norvanta::views
