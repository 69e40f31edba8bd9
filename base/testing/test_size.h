// Test sizes from the environment, so that a long soak or crash run is one command.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace norvanta::testing {

// The value of `name`, or `fallback` when it is unset. A value that is not a positive whole
// number fails the test rather than passing unnoticed.
inline int sizeFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > std::numeric_limits<int>::max()) {
        ADD_FAILURE() << name << "=" << text << " is not a positive whole number";
        return fallback;
    }
    return static_cast<int>(value);
}

}  // namespace norvanta::testing
