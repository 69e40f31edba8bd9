#include "core/testing/fake_filler.h"

#include <utility>

namespace norvanta::testing {

void FakeFiller::fill(const DetectedPrompt& prompt, ByteView password, Completion completion) {
    fills_.push_back(Fill{prompt, SecretBytes(password), std::move(completion), false});
}

std::optional<std::size_t> FakeFiller::pending() const {
    for (std::size_t i = 0; i < fills_.size(); ++i) {
        if (!fills_[i].finished) return i;
    }
    return std::nullopt;
}

bool FakeFiller::finish(std::size_t index, PromptFillOutcome outcome) {
    if (index >= fills_.size() || fills_[index].finished) return false;
    fills_[index].finished = true;
    // Moved out first: the completion may cause another fill, which can move the vector.
    Completion completion = std::move(fills_[index].completion);
    completion(std::move(outcome));
    return true;
}

}  // namespace norvanta::testing
