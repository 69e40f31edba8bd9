// Binds the menu view to the app model: rebuilds the menu whenever a published value it shows
// changes, refreshes the accessibility flag and the login item each time the menu opens, and
// turns each chosen item into the model's command (with the rename and unpair alerts in between,
// and the update check's answer in a message box). Main thread only.
#pragma once

#include <memory>

#include "app/menu_model.h"
#include "app/views/menu_view.h"

namespace norvanta {
class AppModel;
}

namespace norvanta::views {

class MenuController {
public:
    explicit MenuController(std::shared_ptr<AppModel> model);
    ~MenuController();
    MenuController(const MenuController&) = delete;
    MenuController& operator=(const MenuController&) = delete;

    // Shows the item: in the tray, or in a small window where the desktop has no tray.
    void show(bool preferTray = true);
    MenuState state() const;
    MenuView& view() { return view_; }
    // Runs an item as if the user chose it (the alerts still ask).
    void choose(const MenuItem& item);

private:
    void rebuild();
    const DeviceStatus* device(const Uuid& phoneID) const;

    std::shared_ptr<AppModel> model_;
    MenuView view_;
    std::shared_ptr<MenuController*> self_;
};

}  // namespace norvanta::views
