// QtEventLoop: the QCoreApplication a suite's Qt backend needs, and one turn of its event loop.
// A backend holds one before the objects that need the application, and drives the loop by
// turns until what it waits for holds. Test thread only.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

namespace norvanta {

class QtEventLoop {
public:
    // Runs what is due, then yields a moment: a loop of turns neither spins nor oversleeps.
    static void turn() {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }

private:
    int argc_ = 1;
    char programName_[6] = "tests";
    char* argv_[2] = {programName_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

}  // namespace norvanta
