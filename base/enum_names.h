// EnumNames: one table of texts per enumeration, in the order of its cases (0, 1, 2, ...).
//
// A component specialises `EnumNames<E>` with `static constexpr std::array names` beside its
// enum; `enumName` reads the text of a case and `enumFromName` finds the case of a text (exact
// match), so the two directions can never disagree. Values outside the table give an empty text
// or nothing, never undefined behaviour.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace norvanta {

template <class Enum>
struct EnumNames;  // { static constexpr std::array<std::string_view, N> names; }

template <class Enum>
concept NamedEnum = std::is_enum_v<Enum> && requires {
    EnumNames<Enum>::names;
};

template <NamedEnum Enum>
constexpr std::string_view enumName(Enum value) {
    const auto index = static_cast<std::size_t>(value);
    const auto& names = EnumNames<Enum>::names;
    return index < names.size() ? std::string_view(names[index]) : std::string_view();
}

template <NamedEnum Enum>
constexpr std::optional<Enum> enumFromName(std::string_view text) {
    const auto& names = EnumNames<Enum>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace norvanta
