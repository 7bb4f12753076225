// The validated arguments of the metadata calls: exact names (catalog,
// schema, table) and ODBC/JDBC LIKE patterns. The C and Python front ends
// build them from their callers' texts before calling Metadata, so a bad
// name is refused before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel_error/result.h"

namespace quillmarsh::metadata_v0 {

// Longest name or pattern, in bytes of UTF-8.
inline constexpr size_t kMaxNameBytes = 255;

// An exact name: not empty, valid UTF-8, not only white space, at most 255
// bytes, no NUL byte, no backtick.
class Identifier {
 public:
  // The first failing rule, in that order, as InvalidArgument.
  static Result<Identifier> create(std::string_view text);
  // Absent stays absent.
  static Result<std::optional<Identifier>> from_opt(const std::optional<std::string>& text);

  const std::string& text() const noexcept { return text_; }

 private:
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A LIKE pattern ("%", "_", backslash escape): the empty pattern, or valid
// UTF-8, not only white space, at most 255 bytes, no NUL byte. Quotes and
// backticks are allowed: the SQL builder quotes them.
class LikePattern {
 public:
  static Result<LikePattern> create(std::string_view text);
  static Result<std::optional<LikePattern>> from_opt(const std::optional<std::string>& text);

  const std::string& text() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  explicit LikePattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The catalog and schema pattern of list_schemas and list_columns from the
// Python front end: an empty catalog means no rows, so it gives no catalog
// and the empty pattern whatever the pattern was; otherwise the catalog as an
// Identifier, then the pattern, the first error returned.
Result<std::pair<std::optional<Identifier>, std::optional<LikePattern>>> exact_catalog_and_pattern(
    const std::optional<std::string>& catalog, const std::optional<std::string>& pattern);

}  // namespace quillmarsh::metadata_v0
