// errorOf: a result's error, or the empty error code when it holds a value, so that a table of
// test cases can name success and each failure in one column and compare with EXPECT_EQ.
#pragma once

#include <system_error>

#include "base/result.h"

namespace norvanta::testing {

template <class T>
std::error_code errorOf(const Result<T>& result) {
    return result ? std::error_code() : result.error();
}

}  // namespace norvanta::testing
