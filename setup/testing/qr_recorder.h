// QrRecorder: the QR routine of the setup flow replaced by one that records the texts it was
// asked to encode, as a phone's camera would read them, and can be told to fail.
//
// The images it returns are distinct, never-read tokens: the flow only holds and publishes its
// image, so a test needs identity (which code is shown), not pixels. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "setup/setup_flow.h"

namespace norvanta::testing {

class QrRecorder {
public:
    SetupFlow::QrCodeMaker maker() {
        return [state = state_](std::string_view text) -> std::shared_ptr<const QrImage> {
            if (state->fails) return nullptr;
            state->texts.emplace_back(text);
            auto token = std::make_shared<std::size_t>(state->texts.size());
            // An aliasing pointer: it shares the token's lifetime and is never dereferenced.
            return {token, reinterpret_cast<const QrImage*>(token.get())};
        };
    }
    // The texts encoded so far; the last is the code on screen.
    const std::vector<std::string>& texts() const { return state_->texts; }
    std::string last() const {
        return state_->texts.empty() ? std::string() : state_->texts.back();
    }
    void setFails(bool fails) { state_->fails = fails; }

private:
    struct State {
        std::vector<std::string> texts;
        bool fails = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace norvanta::testing
