// SimPromptWorld: the simulated computer of the prompt tests and the fuzz target: virtual time
// with the main, watcher, filler and directory queues, a directory that knows the user's
// password, a simulated desktop, a capturing log, and a watcher and a filler wired to them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/capturing_log_sink.h"
#include "prompts/prompt_filler.h"
#include "prompts/prompt_watcher.h"
#include "sim/sim_desktop.h"
#include "sim/sim_directory.h"
#include "sim/virtual_time.h"

namespace norvanta {

struct SimPromptWorld {
    static constexpr const char* fullName = "Anna de Vries";
    static constexpr const char* shortName = "anna";
    static constexpr const char* password = "w\xC3\xB8rd-\xE2\x82\xAC";  // "wørd-€"

    VirtualTime time;
    std::shared_ptr<VirtualQueue> mainQueue = time.makeQueue("main");
    std::shared_ptr<VirtualQueue> watcherQueue =
        time.makeQueue("com.corvellian.norvanta.promptwatcher");
    std::shared_ptr<VirtualQueue> fillerQueue =
        time.makeQueue("com.corvellian.norvanta.promptfiller");
    std::shared_ptr<VirtualQueue> directoryQueue = time.makeQueue("directory");
    SimDirectory directory{*directoryQueue, shortName};
    std::shared_ptr<SimDesktop> desktop =
        std::make_shared<SimDesktop>(time, &directory, fullName, shortName);
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    int nextId = 0;
    std::vector<std::vector<std::uint8_t>> bufferAtEnd;

    std::vector<DetectedPrompt> appeared;
    std::vector<Uuid> closed;
    // "A" for appeared, "C" for closed, in delivery order.
    std::string deliveries;
    int offMainDeliveries = 0;

    std::unique_ptr<PromptWatcher> watcher;
    std::unique_ptr<AXPromptFiller> filler;

    SimPromptWorld() {
        directory.setUser(shortName, std::string(password));
        watcher = std::make_unique<PromptWatcher>(
            PromptWatcher::Environment{desktop, desktop, watcherQueue, mainQueue,
                                       [this] {
                                           std::array<std::uint8_t, 16> bytes{};
                                           bytes[15] = static_cast<std::uint8_t>(++nextId);
                                           bytes[14] = static_cast<std::uint8_t>(nextId >> 8);
                                           return Uuid::version4(bytes);
                                       },
                                       log});
        watcher->onAppeared = [this](const DetectedPrompt& prompt) {
            if (!mainQueue->isCurrent()) ++offMainDeliveries;
            appeared.push_back(prompt);
            deliveries += "A";
        };
        watcher->onClosed = [this](const Uuid& id) {
            if (!mainQueue->isCurrent()) ++offMainDeliveries;
            closed.push_back(id);
            deliveries += "C";
        };
        filler = std::make_unique<AXPromptFiller>(AXPromptFiller::Environment{
            desktop, desktop, fillerQueue, mainQueue, log,
            [this](ByteView buffer) { bufferAtEnd.emplace_back(buffer.begin(), buffer.end()); }});
    }

    // Starts the watcher and runs its first scan.
    void startWatching() {
        watcher->start();
        time.runUntilIdle();
    }
    // Runs the next scan.
    void scan() { time.advance(0.4); }
};

}  // namespace norvanta
