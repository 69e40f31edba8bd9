#include "linux/bluez_bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace norvanta {

struct BluezBus::Watch {
    QObject context;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    QTimer timer;
    bool isScheduled = false;
};

Result<std::unique_ptr<BluezBus>> BluezBus::connect(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return fail(busError(r));
    }
    return std::unique_ptr<BluezBus>(new BluezBus(bus));
}

BluezBus::BluezBus(sd_bus* bus) : bus_(bus), watch_(std::make_unique<Watch>()) {
    const int fd = sd_bus_get_fd(bus_);
    watch_->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    watch_->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(watch_->readable.get(), &QSocketNotifier::activated, &watch_->context,
                     [this] { process(); });
    QObject::connect(watch_->writable.get(), &QSocketNotifier::activated, &watch_->context,
                     [this] { process(); });
    watch_->timer.setSingleShot(true);
    QObject::connect(&watch_->timer, &QTimer::timeout, &watch_->context, [this] { process(); });
    kick();
}

BluezBus::~BluezBus() {
    watch_.reset();
    // What was sent last (an unregistration, a late answer) still goes out.
    sd_bus_flush_close_unref(bus_);
}

void BluezBus::kick() {
    if (watch_->isScheduled) return;
    watch_->isScheduled = true;
    QMetaObject::invokeMethod(
        &watch_->context,
        [this] {
            watch_->isScheduled = false;
            process();
        },
        Qt::QueuedConnection);
}

void BluezBus::process() {
    // A handler may queue more; each turn takes what is there and then waits for the socket.
    for (int turns = 0; turns < 256; ++turns) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r <= 0) break;
        if (turns == 255) kick();
    }
    rearm();
}

void BluezBus::rearm() {
    const int events = sd_bus_get_events(bus_);
    watch_->writable->setEnabled(events > 0 && (events & POLLOUT));
    watch_->readable->setEnabled(true);
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus_, &deadline) < 0 ||
        deadline == std::numeric_limits<std::uint64_t>::max()) {
        watch_->timer.stop();
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    const std::uint64_t waitMs = deadline > nowUs ? (deadline - nowUs + 999) / 1000 : 0;
    watch_->timer.start(static_cast<int>(std::min<std::uint64_t>(waitMs, 60000)));
}

}  // namespace norvanta
