// QrRecorder: the QR routine of the setup flow replaced by one that records the texts it was
// asked to encode, as a phone's camera would read them, and can be told to fail.
//
// The images are the real codes of the texts, so a view drawn from the flow shows what a camera
// could read. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "setup/qr_image.h"
#include "setup/setup_flow.h"

namespace norvanta::testing {

class QrRecorder {
public:
    SetupFlow::QrCodeMaker maker() {
        return [state = state_](std::string_view text) -> std::shared_ptr<const QrImage> {
            if (state->fails) return nullptr;
            state->texts.emplace_back(text);
            Result<QrImage> made = qrImage(text);
            if (!made) return nullptr;
            return std::make_shared<const QrImage>(std::move(*made));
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
