#include "core/seams.h"

namespace norvanta {

std::string_view text(DetectedPromptKind kind) {
    switch (kind) {
        case DetectedPromptKind::admin:
            return "admin";
        case DetectedPromptKind::keychain:
            return "keychain";
        case DetectedPromptKind::settings:
            return "settings";
    }
    return "admin";
}

PromptKind promptKind(DetectedPromptKind kind) {
    switch (kind) {
        case DetectedPromptKind::admin:
            return PromptKind::admin;
        case DetectedPromptKind::keychain:
            return PromptKind::keychain;
        case DetectedPromptKind::settings:
            return PromptKind::settings;
    }
    return PromptKind::admin;
}

}  // namespace norvanta
