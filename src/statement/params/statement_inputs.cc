/*
 * Collects the SQL text, parameters and configuration of a statement, and converts query tags to
 * and from their escaped text. Tags are kept in the configuration as that text, so writer and
 * reader must agree on the escapes: both splitting passes work on the still escaped text, and
 * unescaping comes last.
 */
#include "statement/params/statement_inputs.h"

#include <fmt/format.h>

namespace quillmarsh::statement::params {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ',' || c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

StatementSpec& StatementSpec::set_sql(std::string text) {
  sql = std::move(text);
  // Ordinals and names refer to markers in the old text, so they must not survive it.
  params.clear();
  raw_params.clear();
  named_params.clear();
  return *this;
}

Result<void> StatementSpec::param(size_t ordinal, TypedValue value) {
  if (ordinal == 0) {
    return Error::invalid_argument().with_message("positional parameter ordinal must be >= 1 (1-based)");
  }
  // Checked before the resize below, so a refused ordinal allocates nothing.
  if (ordinal > kMaxParameterOrdinal) {
    return Error::invalid_argument().format("positional parameter ordinal {} exceeds the maximum of {}", ordinal,
                                            kMaxParameterOrdinal);
  }
  // Only ever grows: ordinal 3 on an empty list gives Null, Null and the value, and a later
  // ordinal 1 keeps the third.
  if (params.size() < ordinal) params.resize(ordinal);
  params[ordinal - 1] = std::move(value);
  return ok();
}

Result<void> StatementSpec::param_named(std::string name, TypedValue value) {
  if (name.empty()) return Error::invalid_argument().with_message("named parameter name must not be empty");
  // Binding a name again replaces its value.
  named_params.insert_or_assign(std::move(name), std::move(value));
  return ok();
}

Result<void> StatementSpec::query_tags(const std::map<std::string, std::optional<std::string>>& tags) {
  // Tested first, so an empty map is accepted even when the key is already set.
  if (tags.empty()) return ok();
  if (statement_conf.contains(std::string(kQueryTagsKey))) {
    return Error::invalid_argument().with_message(
        "cannot supply both `queryTags` and `statementConf[\"query_tags\"]` \u2014 pick one");
  }
  statement_conf.emplace(std::string(kQueryTagsKey), serialize_query_tags(tags));
  return ok();
}

std::string serialize_query_tags(const std::map<std::string, std::optional<std::string>>& tags) {
  std::string out;
  bool first = true;
  // The map iterates in key order, so equal tags give equal text.
  for (const auto& [key, value] : tags) {
    if (!first) out.push_back(',');
    first = false;
    append_escaped(out, key);
    // An empty value still writes the colon, which keeps "key:" distinct from a key without value.
    if (value) {
      out.push_back(':');
      append_escaped(out, *value);
    }
  }
  return out;
}

std::string unescape_query_tag(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i < text.size()) out.push_back(text[i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<QueryTag> deserialize_query_tags(std::string_view text) {
  std::vector<QueryTag> out;
  if (text.empty()) return out;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped character stays in the piece
    } else if (text[i] == ',') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no comma after it; for "a," it is empty and gets skipped below.
  pieces.push_back(text.substr(std::min(start, text.size())));
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '\\') {
        ++i;
      } else if (piece[i] == ':') {
        // Only the first unescaped colon separates: "a:b:c" is key "a" with value "b:c".
        colon = i;
        break;
      }
    }
    if (colon == std::string_view::npos) {
      out.push_back(QueryTag{unescape_query_tag(piece), std::nullopt});
    } else {
      out.push_back(QueryTag{unescape_query_tag(piece.substr(0, colon)), unescape_query_tag(piece.substr(colon + 1))});
    }
  }
  return out;
}

}  // namespace quillmarsh::statement::params
