// The error of every protocol JSON decoding: what went wrong and where. Apart from the coder so
// that headers which only report decoding failures do not pull in the JSON library.
#pragma once

#include <array>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/result.h"

namespace norvanta {

// Kinds of decoding failure, as a JSON decoder reports them.
enum class DecodingErrorKind { typeMismatch = 1, valueNotFound, keyNotFound, dataCorrupted };

template <>
struct ErrorCaseNames<DecodingErrorKind> {
    static constexpr const char* category = "DecodingError";
    static constexpr std::array names{"typeMismatch", "valueNotFound", "keyNotFound",
                                      "dataCorrupted"};
};

// A failed decoding: what went wrong, where (coding path such as "request._0.nonce"), and a
// description. Descriptions never carry the offending value.
struct DecodingError {
    DecodingErrorKind kind = DecodingErrorKind::dataCorrupted;
    std::string codingPath;
    std::string description;

    std::error_code code() const;
    friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

template <class T>
using Decoded = Result<T, DecodingError>;

inline Failure<DecodingError> decodingFailure(DecodingErrorKind kind, std::string path,
                                              std::string description) {
    return {DecodingError{kind, std::move(path), std::move(description)}};
}

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::DecodingErrorKind)
