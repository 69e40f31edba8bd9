// Error enumerations as std::error_code.
//
// Each component's error is an `enum class` whose cases start at 1 (0 means "no error" to
// std::error_code). A component registers its enum by specialising ErrorCaseNames with the
// category name and the case names in order; the category's message for a case is its case
// name, which is what the logs show, and "unknown" for a number outside the cases.
//
// An enum whose cases keep a platform's own numbers (never 0) lists them in `values` as well,
// one per name in the same order. Such an enum may carry any number the platform gives; the
// message for one outside the table is "unknown error N", N in decimal.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>

namespace norvanta {

template <class Enum>
struct ErrorCaseNames;  // { static constexpr const char* category; static constexpr std::array
                        // names; optionally static constexpr std::array values; }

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
        if constexpr (requires { ErrorCaseNames<Enum>::values; }) {
            const auto& values = ErrorCaseNames<Enum>::values;
            static_assert(values.size() == names.size(), "one value per case name");
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (static_cast<int>(values[i]) == value) return names[i];
            }
            return "unknown error " + std::to_string(value);
        } else {
            if (value >= 1 && static_cast<std::size_t>(value) <= names.size()) {
                return names[static_cast<std::size_t>(value - 1)];
            }
            return "unknown";
        }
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
