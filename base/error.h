// Error enumerations as std::error_code.
//
// Each component's error is an `enum class` whose cases start at 1 (0 means "no error" to
// std::error_code). A component registers its enum by specialising ErrorCaseNames with the
// category name and the case names in order; the category's message for a case is its case
// name, which is what the logs show.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>

namespace norvanta {

template <class Enum>
struct ErrorCaseNames;  // { static constexpr const char* category; static constexpr std::array
                        // names; }

template <class Enum>
concept NamedErrorEnum = std::is_enum_v<Enum> && requires {
    ErrorCaseNames<Enum>::category;
    ErrorCaseNames<Enum>::names;
};

template <NamedErrorEnum Enum>
class NamedErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return ErrorCaseNames<Enum>::category; }
    std::string message(int value) const override {
        const auto& names = ErrorCaseNames<Enum>::names;
        if (value >= 1 && static_cast<std::size_t>(value) <= names.size()) {
            return names[static_cast<std::size_t>(value - 1)];
        }
        return "unknown";
    }
};

template <NamedErrorEnum Enum>
const std::error_category& errorCategory() {
    static const NamedErrorCategory<Enum> category;
    return category;
}

template <NamedErrorEnum Enum>
std::error_code make_error_code(Enum e) {
    return {static_cast<int>(e), errorCategory<Enum>()};
}

// The text under which an error appears in logs and in the tools' output.
inline std::string errorDescription(const std::error_code& e) {
    return e.message();
}

}  // namespace norvanta

// Marks a registered enum as an error code enum; use at global scope after its ErrorCaseNames.
#define NORVANTA_ERROR_CODE_ENUM(Enum) \
    template <>                        \
    struct std::is_error_code_enum<Enum> : std::true_type {};
