/*
 * Turns a detected prompt's kind into its log name or the protocol's matching kind.
 */
#include "core/seams.h"

namespace norvanta {

std::string_view text(DetectedPromptKind kind) {
    return enumName(kind);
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
    // Reached only by a value outside the three enumerators, which becomes admin.
    return PromptKind::admin;
}

}  // namespace norvanta
