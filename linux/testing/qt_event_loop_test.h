// A GoogleTest fixture that owns a real QCoreApplication and turns its event loop: the one
// place where tests wait for real time, in steps of milliseconds. Header-only, for the test
// binaries of every module that runs work on the Qt main queue.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <functional>

namespace norvanta::testing {

class QtEventLoopTest : public ::testing::Test {
protected:
    // Turns the event loop until `done` holds or the time is up; true when it holds.
    bool spinUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto giveUp = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QThread::usleep(200);
        }
        return done();
    }
    void spinFor(std::chrono::milliseconds duration) {
        spinUntil([] { return false; }, duration);
    }

    const QCoreApplication& app() const { return app_; }

private:
    int argc_ = 1;
    char name_[6] = "tests";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

}  // namespace norvanta::testing
