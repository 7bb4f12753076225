// A GoogleTest check shared by the authentication tests: an error whose
// message starts with a given text (the detail after it is a library's).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kernel_error/result.h"

namespace quillmarsh::testing {

inline ::testing::AssertionResult fails_starting(const Error& e, const std::string& prefix) {
  if (e.message.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "message: " << e.message << "\nwanted prefix: " << prefix;
}

template <typename T>
::testing::AssertionResult fails_starting(const Result<T>& r, const std::string& prefix) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded; expected an error starting " << prefix;
  return fails_starting(r.error(), prefix);
}

}  // namespace quillmarsh::testing
