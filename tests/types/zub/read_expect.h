// Checks shared by the response-reading tests.
#pragma once

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "kernel_error/result.h"

namespace quillmarsh::types::zub::testing {

// The failure is `form` followed by " at line L column C".
template <typename T>
::testing::AssertionResult fails_with(const Result<T>& r, const std::string& form) {
  if (r.has_value()) return ::testing::AssertionFailure() << "read succeeded, expected: " << form;
  const std::string& m = r.error().message;
  static const std::regex position(R"( at line [0-9]+ column [0-9]+$)");
  std::smatch match;
  if (!std::regex_search(m, match, position)) {
    return ::testing::AssertionFailure() << "no position in: " << m;
  }
  if (m.substr(0, static_cast<size_t>(match.position(0))) != form) {
    return ::testing::AssertionFailure() << "got: " << m << "\nwanted: " << form << " at line L column C";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quillmarsh::types::zub::testing
