// The SQL texts of the catalog commands (SHOW statements and information_schema
// queries) and the JDBC pattern helpers they need.
//
// The builder owns quoting and escaping, whatever its callers pass: catalog,
// schema and table names always go out as backtick-quoted identifiers with
// inner backticks doubled; information_schema patterns are always escaped as
// string literals; SHOW patterns can only be made by jdbc_pattern_to_hive,
// which escapes them. Every escaper works byte by byte and decides on ASCII
// bytes only, so a malformed multi-byte sequence can never swallow a quote or
// a backtick. (Names and patterns that are not UTF-8 are refused before they
// get here; see metadata_v0.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::metadata::sql {

// A pattern in the SHOW-pattern syntax ("*" any run, "." one character),
// quotes doubled and backslashes paired, ready to sit between single quotes.
// Only SqlCommandBuilder::jdbc_pattern_to_hive makes one, so raw caller text
// cannot reach a SHOW literal.
class ShowPattern {
 public:
  const std::string& text() const noexcept { return text_; }
  bool operator==(const ShowPattern&) const = default;

 private:
  friend struct SqlCommandBuilder;
  explicit ShowPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// `name` in backticks, inner backticks doubled.
std::string quote_identifier(std::string_view name);
// `text` between single quotes, backslashes doubled first, then quotes.
std::string quote_string_literal(std::string_view text);

struct SqlCommandBuilder {
  std::optional<std::string> catalog;  // exact name for SHOW SCHEMAS / SHOW TABLES; absent: all catalogs
  std::optional<ShowPattern> schema_pattern;
  std::optional<ShowPattern> table_pattern;
  std::optional<ShowPattern> column_pattern;

  // A copy of the builder with `catalog` replaced (absent clears it).
  SqlCommandBuilder with_catalog(std::optional<std::string> catalog_name) const;

  std::string build_show_schemas() const;
  std::string build_show_tables() const;
  // The catalog comes from the argument, never from the `catalog` field.
  std::string build_show_columns(std::optional<std::string_view> catalog_name) const;

  static std::string build_show_primary_keys(std::string_view catalog_name, std::string_view schema,
                                             std::string_view table);
  static std::string build_show_foreign_keys(std::string_view catalog_name, std::string_view schema,
                                             std::string_view table);
  static std::string build_get_functions(std::optional<std::string_view> catalog_name,
                                         std::optional<std::string_view> schema_pattern,
                                         std::optional<std::string_view> function_pattern);
  static std::string build_get_procedures(std::optional<std::string_view> catalog_name,
                                          std::optional<std::string_view> schema_pattern,
                                          std::optional<std::string_view> procedure_pattern);
  static std::string build_get_procedure_columns(std::optional<std::string_view> catalog_name,
                                                 std::optional<std::string_view> schema_pattern,
                                                 std::optional<std::string_view> procedure_pattern,
                                                 std::optional<std::string_view> column_pattern);
  // The quoted catalog, or the bare word "system" when absent.
  static std::string resolve_catalog_prefix(std::optional<std::string_view> catalog_name);

  // ---- JDBC LIKE patterns ("%", "_", backslash escape) ----

  // The pattern in SHOW-pattern syntax: "%" -> "*", "_" -> ".", an escaped
  // character as itself, an escaped backslash as two, quotes doubled, a
  // trailing lone backslash dropped.
  static ShowPattern jdbc_pattern_to_hive(std::string_view pattern);
  // Each backslash-plus-character pair becomes the character; a trailing lone
  // backslash stays.
  static std::string strip_jdbc_escapes(std::string_view pattern);
  // Non-empty and only "%".
  static bool pattern_matches_all(std::string_view pattern) noexcept;
  // Holds a "%" or "_" that no backslash escapes.
  static bool pattern_has_wildcards(std::string_view pattern) noexcept;
};

}  // namespace quillmarsh::metadata::sql
