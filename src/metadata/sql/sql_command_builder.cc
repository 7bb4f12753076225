/*
 * Assembles the text of metadata statements by plain string appending. Patterns take two separate
 * routes: a ShowPattern was converted beforehand by jdbc_pattern_to_hive and goes between quotes
 * unchanged through append_show_like, while a raw pattern for an information_schema query is
 * quoted on the spot by append_like. Names go through quote_identifier. The builders for schemas,
 * tables and columns read the optional patterns held in the struct; the static builders work from
 * their arguments alone. An absent pattern leaves its clause out.
 */
#include "metadata/sql/sql_command_builder.h"

namespace quillmarsh::metadata::sql {
namespace {

// Nothing is escaped here, since a ShowPattern already has its quotes doubled and its backslashes
// paired; a second pass would change what it matches.
void append_show_like(std::string& out, std::string_view keyword, const std::optional<ShowPattern>& pattern) {
  if (!pattern) return;
  out += keyword;
  out += '\'';
  out += pattern->text();
  out += '\'';
}

// Takes the pattern raw and escapes it exactly once. An absent pattern adds no condition, whereas
// a present but empty one still adds the clause, so the two are not interchangeable.
void append_like(std::string& out, std::string_view clause, std::optional<std::string_view> pattern) {
  if (!pattern) return;
  out += clause;
  out += quote_string_literal(*pattern);
}

// Shared body of build_get_functions and build_get_procedures, which differ only in the
// routine_type they pass. That word goes between the quotes unescaped, so it must stay a fixed
// constant and never come from caller input.
std::string routines_query(std::string_view routine_type, std::optional<std::string_view> catalog_name,
                           std::optional<std::string_view> schema_pattern,
                           std::optional<std::string_view> name_pattern) {
  std::string out = "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM ";
  out += SqlCommandBuilder::resolve_catalog_prefix(catalog_name);
  out += ".information_schema.routines WHERE routine_type = '";
  out += routine_type;
  out += '\'';
  append_like(out, " AND routine_schema LIKE ", schema_pattern);
  append_like(out, " AND routine_name LIKE ", name_pattern);
  out += " ORDER BY routine_catalog, routine_schema, routine_name";
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (const char c : name) {
    // Written twice so that it cannot end the identifier early: a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string quote_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  // One pass does both replacements: they touch different bytes, so the
  // order "backslashes first, then quotes" cannot matter.
  for (const char c : text) {
    // The byte is written once here and once below, so a\_b becomes 'a\\_b' and it's becomes
    // 'it''s'. The wildcards % and _ pass through unchanged.
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

SqlCommandBuilder SqlCommandBuilder::with_catalog(std::optional<std::string> catalog_name) const {
  SqlCommandBuilder copy = *this;
  copy.catalog = std::move(catalog_name);
  return copy;
}

std::string SqlCommandBuilder::build_show_schemas() const {
  std::string out = "SHOW SCHEMAS IN ";
  out += catalog ? quote_identifier(*catalog) : std::string("ALL CATALOGS");
  append_show_like(out, " LIKE ", schema_pattern);
  return out;
}

std::string SqlCommandBuilder::build_show_tables() const {
  // With catalog main and a schema pattern made from a_b%, the result is SHOW TABLES IN CATALOG
  // `main` SCHEMA LIKE 'a.b*'. A column_pattern set on the builder has no effect here.
  std::string out = catalog ? "SHOW TABLES IN CATALOG " + quote_identifier(*catalog) : "SHOW TABLES IN ALL CATALOGS";
  append_show_like(out, " SCHEMA LIKE ", schema_pattern);
  append_show_like(out, " LIKE ", table_pattern);
  return out;
}

std::string SqlCommandBuilder::build_show_columns(std::optional<std::string_view> catalog_name) const {
  std::string out =
      catalog_name ? "SHOW COLUMNS IN CATALOG " + quote_identifier(*catalog_name) : "SHOW COLUMNS IN ALL CATALOGS";
  append_show_like(out, " SCHEMA LIKE ", schema_pattern);
  append_show_like(out, " TABLE LIKE ", table_pattern);
  append_show_like(out, " LIKE ", column_pattern);
  return out;
}

// All three names are exact, not patterns: a % or _ in one is an ordinary character inside the
// backticks.
std::string SqlCommandBuilder::build_show_primary_keys(std::string_view catalog_name, std::string_view schema,
                                                       std::string_view table) {
  return "SHOW KEYS IN CATALOG " + quote_identifier(catalog_name) + " IN SCHEMA " + quote_identifier(schema) +
         " IN TABLE " + quote_identifier(table);
}

std::string SqlCommandBuilder::build_show_foreign_keys(std::string_view catalog_name, std::string_view schema,
                                                       std::string_view table) {
  return "SHOW FOREIGN KEYS IN CATALOG " + quote_identifier(catalog_name) + " IN SCHEMA " + quote_identifier(schema) +
         " IN TABLE " + quote_identifier(table);
}

std::string SqlCommandBuilder::build_get_functions(std::optional<std::string_view> catalog_name,
                                                   std::optional<std::string_view> schema_pattern,
                                                   std::optional<std::string_view> function_pattern) {
  return routines_query("FUNCTION", catalog_name, schema_pattern, function_pattern);
}

std::string SqlCommandBuilder::build_get_procedures(std::optional<std::string_view> catalog_name,
                                                    std::optional<std::string_view> schema_pattern,
                                                    std::optional<std::string_view> procedure_pattern) {
  return routines_query("PROCEDURE", catalog_name, schema_pattern, procedure_pattern);
}

std::string SqlCommandBuilder::build_get_procedure_columns(std::optional<std::string_view> catalog_name,
                                                           std::optional<std::string_view> schema_pattern,
                                                           std::optional<std::string_view> procedure_pattern,
                                                           std::optional<std::string_view> column_pattern) {
  // Resolved once and used for both tables of the join, so parameters and routines are read from
  // the same catalog.
  const std::string prefix = resolve_catalog_prefix(catalog_name);
  std::string out =
      "SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, p.parameter_mode, "
      "p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, p.character_octet_length, "
      "p.ordinal_position, p.comment FROM ";
  out += prefix;
  out += ".information_schema.parameters p JOIN ";
  out += prefix;
  // The routines side serves only to keep procedures and leave out functions; no column of r is
  // selected.
  out +=
      ".information_schema.routines r ON p.specific_catalog = r.specific_catalog AND p.specific_schema = "
      "r.specific_schema AND p.specific_name = r.specific_name WHERE r.routine_type = 'PROCEDURE'";
  // The p. qualifier is needed because both joined tables have the specific_ columns, and a bare
  // name would be ambiguous.
  append_like(out, " AND p.specific_schema LIKE ", schema_pattern);
  append_like(out, " AND p.specific_name LIKE ", procedure_pattern);
  append_like(out, " AND p.parameter_name LIKE ", column_pattern);
  out += " ORDER BY p.specific_catalog, p.specific_schema, p.specific_name, p.ordinal_position";
  return out;
}

std::string SqlCommandBuilder::resolve_catalog_prefix(std::optional<std::string_view> catalog_name) {
  return catalog_name ? quote_identifier(*catalog_name) : std::string("system");
}

// The walks below go byte by byte. Every byte they act on is ASCII, and no
// byte of a multi-byte UTF-8 sequence is, so on valid UTF-8 this equals a
// walk over characters; on anything else it still never splits a quote.

ShowPattern SqlCommandBuilder::jdbc_pattern_to_hive(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 2);
  // Set by a backslash and used up by the next byte. The backslash itself is not written when it
  // is seen, so one left over at the end cannot reach the output and take the closing quote with
  // it.
  bool escaped = false;
  for (const char c : pattern) {
    if (escaped) {
      escaped = false;
      // Written as a pair, because the text ends up inside a quoted literal. Other escaped
      // characters lose their backslash: my\_t% becomes my_t*, while my_t% becomes my.t*.
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\'') {
        out += "''";
      } else {
        out += c;
      }
      continue;
    }
    switch (c) {
      case '\\': escaped = true; break;
      case '%': out += '*'; break;
      case '_': out += '.'; break;
      case '\'': out += "''"; break;
      default: out += c; break;
    }
  }
  // A backslash left pending at the end is dropped.
  return ShowPattern(std::move(out));
}

std::string SqlCommandBuilder::strip_jdbc_escapes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Skipping the backslash and copying what follows without looking at it makes two backslashes
    // yield one. The bound check leaves a final backslash to be copied as itself.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

bool SqlCommandBuilder::pattern_matches_all(std::string_view pattern) noexcept {
  // The empty test is needed because find_first_not_of also returns npos for an empty pattern. %%
  // passes; %a and \% do not.
  return !pattern.empty() && pattern.find_first_not_of('%') == std::string_view::npos;
}

bool SqlCommandBuilder::pattern_has_wildcards(std::string_view pattern) noexcept {
  bool escaped = false;
  for (const char c : pattern) {
    if (escaped) {
      // The escaped byte is skipped whatever it is, even a backslash. So a\_b has no wildcard, but
      // a\\_b has one: the first backslash uses up the second and leaves the _ bare.
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '%' || c == '_') {
      return true;
    }
  }
  return false;
}

}  // namespace quillmarsh::metadata::sql
