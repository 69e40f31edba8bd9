// A top-level window that tells its controller when it is about to close, whoever closes it (a
// button, the window manager, the application). The controller detaches by clearing onClose.
#pragma once

#include <QCloseEvent>
#include <QWidget>
#include <functional>

namespace norvanta::views {

class ClosingWindow : public QWidget {
public:
    explicit ClosingWindow(QWidget* parent = nullptr) : QWidget(parent, Qt::Window) {}
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override {
        // Taken first, so a close that re-enters from inside onClose finds nothing to run.
        std::function<void()> handler = std::exchange(onClose, nullptr);
        if (handler) handler();
        event->accept();
    }
};

}  // namespace norvanta::views
