// What the whole-application latency benchmarks share: a log sink that drops every line (the
// log's lines would only measure the terminal), running work on the real main queue from the
// benchmark's thread and waiting for it, and polling a condition there. Header-only.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "platform/dispatch.h"
#include "platform/log_sink.h"

namespace norvanta::bench {

class NullLogSink final : public LogSink {
public:
    void write(const LogRecord&) override {}
};

// Runs `work` on the main queue and waits for it.
template <class F>
auto onMain(DispatchQueue& queue, F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue.async([&task] { task(); });
    return result.get();
}

// Polls `done` on the main queue until it holds or the deadline passes.
template <class F>
bool waitFor(DispatchQueue& queue, F done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (onMain(queue, done)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace norvanta::bench
