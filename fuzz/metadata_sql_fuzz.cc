// The metadata SQL builder on any name and pattern (bytes before and after
// the first NUL). Properties: an identifier is one backtick token that reads
// back as the name; an information_schema pattern is one string literal that
// reads back as the pattern; a converted SHOW pattern is one literal; every
// renderer's text keeps its fixed words in place whatever is inserted; and a
// pattern without wildcards matches its own unescaped text.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metadata/sql/like_matcher.h"
#include "metadata/sql/sql_command_builder.h"
#include "util/text.h"

using namespace quillmarsh;
using metadata::sql::SqlCommandBuilder;

namespace {

// A token as the service's dialect reads it: a word, a backtick identifier
// ("``" inside), or a string literal ("''" and "\\" inside; a lone backslash
// is refused).
struct Token {
  char kind;
  std::string text;
  bool operator==(const Token&) const = default;
};

std::optional<std::vector<Token>> lex(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ') {
      ++i;
    } else if (c == '`' || c == '\'') {
      std::string v;
      for (++i;; ++i) {
        if (i >= sql.size()) return std::nullopt;
        if (c == '\'' && sql[i] == '\\') {
          if (i + 1 >= sql.size() || sql[i + 1] != '\\') return std::nullopt;
          v += '\\';
          ++i;
        } else if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            v += c;
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          v += sql[i];
        }
      }
      out.push_back({c == '`' ? 'i' : 's', v});
    } else {
      size_t j = i;
      while (j < sql.size() && sql[j] != ' ' && sql[j] != '`' && sql[j] != '\'') ++j;
      out.push_back({'w', std::string(sql.substr(i, j - i))});
      i = j;
    }
  }
  return out;
}

// The words of a rendered text with every identifier and literal taken out.
std::vector<std::string> skeleton(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.kind == 'w' ? t.text : std::string(1, t.kind));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [name, pattern] = fuzz::split_at_nul(fuzz::as_text(data, size));

  const auto id = lex(metadata::sql::quote_identifier(name));
  QMK_FUZZ_CHECK(id && id->size() == 1 && (*id)[0] == (Token{'i', std::string(name)}));
  const auto lit = lex(metadata::sql::quote_string_literal(pattern));
  QMK_FUZZ_CHECK(lit && lit->size() == 1 && (*lit)[0] == (Token{'s', std::string(pattern)}));
  const auto show = SqlCommandBuilder::jdbc_pattern_to_hive(pattern);
  const auto show_lit = lex("'" + show.text() + "'");
  QMK_FUZZ_CHECK(show_lit && show_lit->size() == 1 && (*show_lit)[0].kind == 's');

  // The same fixed words as with plain names and patterns.
  const auto same_shape = [](const std::string& hostile, const std::string& plain) {
    const auto a = lex(hostile);
    const auto b = lex(plain);
    QMK_FUZZ_CHECK(a && b, "unreadable: %s", hostile.c_str());
    QMK_FUZZ_CHECK(skeleton(*a) == skeleton(*b), "structure changed: %s", hostile.c_str());
  };
  SqlCommandBuilder b = SqlCommandBuilder{}.with_catalog(std::string(name));
  b.schema_pattern = show;
  b.table_pattern = show;
  b.column_pattern = show;
  SqlCommandBuilder p = SqlCommandBuilder{}.with_catalog(std::string("c"));
  p.schema_pattern = SqlCommandBuilder::jdbc_pattern_to_hive("s");
  p.table_pattern = p.schema_pattern;
  p.column_pattern = p.schema_pattern;
  same_shape(b.build_show_schemas(), p.build_show_schemas());
  same_shape(b.build_show_tables(), p.build_show_tables());
  same_shape(b.build_show_columns(name), p.build_show_columns("c"));
  same_shape(SqlCommandBuilder::build_show_primary_keys(name, name, name),
             SqlCommandBuilder::build_show_primary_keys("c", "c", "c"));
  same_shape(SqlCommandBuilder::build_show_foreign_keys(name, name, name),
             SqlCommandBuilder::build_show_foreign_keys("c", "c", "c"));
  same_shape(SqlCommandBuilder::build_get_functions(name, pattern, pattern),
             SqlCommandBuilder::build_get_functions("c", "s", "s"));
  same_shape(SqlCommandBuilder::build_get_procedure_columns(name, pattern, pattern, pattern),
             SqlCommandBuilder::build_get_procedure_columns("c", "s", "s", "s"));

  // Classification agrees with matching: without wildcards a pattern names
  // one text exactly, and "only %" matches anything.
  if (util::is_valid_utf8(pattern) && pattern.size() <= 64) {
    const metadata::sql::LikeMatcher m(pattern);
    if (!SqlCommandBuilder::pattern_has_wildcards(pattern)) {
      QMK_FUZZ_CHECK(m.matches(SqlCommandBuilder::strip_jdbc_escapes(pattern)));
    }
    if (SqlCommandBuilder::pattern_matches_all(pattern)) QMK_FUZZ_CHECK(m.matches(name));
  }
  return 0;
}
