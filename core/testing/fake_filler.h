// FakeFiller: a PromptFilling double that keeps each fill until the test finishes it.
//
// Like the real filler it takes its own copy of the password (kept here for the test to check)
// and never calls the completion inside `fill`; the test calls `finish`, standing in for the
// later turn of the main queue on which the real filler reports. A fill can be finished once.
// Main thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/seams.h"

namespace norvanta::testing {

class FakeFiller : public PromptFilling {
public:
    struct Fill {
        DetectedPrompt prompt;
        SecretBytes password;  // the filler's own copy
        Completion completion;
        bool finished = false;
    };

    void fill(const DetectedPrompt& prompt, ByteView password, Completion completion) override;

    const std::vector<Fill>& fills() const { return fills_; }
    // The oldest fill not finished yet, if any.
    std::optional<std::size_t> pending() const;
    // Calls the completion of fill `index` with `outcome`. Returns false when that fill does
    // not exist or was finished already.
    bool finish(std::size_t index, PromptFillOutcome outcome);

private:
    std::vector<Fill> fills_;
};

}  // namespace norvanta::testing
