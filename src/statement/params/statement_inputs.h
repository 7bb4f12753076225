// What one statement sends when it runs: SQL text, positional, named or raw
// parameters, a row limit, and the statement configuration that carries the
// query tags; and the text form of query tags.
//
// Query-tag text: pieces separated by ",", each a key alone or key ":" value;
// inside keys and values a backslash escapes the next character, and ",",
// ":" and the backslash are always written escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_error/result.h"
#include "statement/params/typed_value.h"
#include "types/zub/requests.h"

namespace quillmarsh::statement::params {

using types::zub::QueryTag;
using types::zub::StatementParameter;

// Highest positional ordinal a StatementSpec accepts: growing the list to an ordinal
// allocates that many slots.
inline constexpr size_t kMaxParameterOrdinal = 65536;

// The configuration key under which query tags are kept.
inline constexpr std::string_view kQueryTagsKey = "query_tags";

struct StatementSpec {
  std::optional<int64_t> row_limit;
  std::vector<TypedValue> params;  // element i has ordinal i + 1
  std::vector<StatementParameter> raw_params;
  std::optional<std::string> sql;
  std::map<std::string, TypedValue> named_params;
  std::map<std::string, std::string> statement_conf;

  // Sets the SQL text and drops every bound parameter; the row limit and
  // the statement configuration stay.
  StatementSpec& set_sql(std::string text);
  // 1-based; the list grows with Nulls up to the ordinal. 0 and ordinals
  // above kMaxParameterOrdinal are refused and change nothing.
  Result<void> param(size_t ordinal, TypedValue value);
  // An empty name is refused; a name of blanks is accepted.
  Result<void> param_named(std::string name, TypedValue value);
  // Writes the tags as query-tag text under statement_conf["query_tags"]; an
  // empty map changes nothing. Refused when that key is already set.
  Result<void> query_tags(const std::map<std::string, std::optional<std::string>>& tags);
};

std::string serialize_query_tags(const std::map<std::string, std::optional<std::string>>& tags);
// Never fails; empty pieces are skipped.
std::vector<QueryTag> deserialize_query_tags(std::string_view text);
// Drops every escaping backslash (a last lone one too).
std::string unescape_query_tag(std::string_view text);

}  // namespace quillmarsh::statement::params
