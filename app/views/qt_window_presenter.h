// The Qt face of the app model's windows: the welcome and getting-started windows, and the two
// setup windows ("pair", "update-password") made on first use and kept for the run, as the
// model's window identifiers require. Main thread only.
#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/views/getting_started_window.h"
#include "app/views/setup_window.h"
#include "app/views/welcome_window.h"
#include "app/window_presenter.h"

namespace norvanta {
class AppModel;
}

namespace norvanta::views {

class QtWindowPresenter final : public WindowPresenter {
public:
    // The companion app's store page URL (a setting) and what "Open Settings" runs.
    QtWindowPresenter(std::weak_ptr<AppModel> model, QString storeURL);
    ~QtWindowPresenter() override;

    void showWelcome(std::function<void()> finish) override;
    void showGettingStarted(bool isAccessibilityTrusted, std::function<void()> onPair,
                            std::function<void()> onClose) override;
    void updateGettingStarted(bool isAccessibilityTrusted) override;
    void bringGettingStartedToFront() override;
    void openWindow(const std::string& windowID) override;
    void activateApplication() override;
    std::shared_ptr<Cancellable> askPassword(const PasswordQuestion& question,
                                             PasswordAsker::Answer answer) override;

    // The setup window with this identifier, if it was made.
    SetupWindow* setupWindow(const std::string& windowID) const;

private:
    void dismiss(const std::string& windowID);

    std::weak_ptr<AppModel> model_;
    QString storeURL_;
    std::unique_ptr<WelcomeWindowController> welcome_;
    std::unique_ptr<GettingStartedWindowController> gettingStarted_;
    std::map<std::string, std::unique_ptr<SetupWindow>> setupWindows_;
};

}  // namespace norvanta::views
