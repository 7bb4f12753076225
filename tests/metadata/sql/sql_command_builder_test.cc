/*
 * Checks the text of the metadata statements that SqlCommandBuilder renders. The first tests
 * compare pattern conversion and complete statements with exact strings. The injection tests then
 * send awkward names and patterns through the same builders, split the result with lex() and
 * compare tokens, so a quote leaking out of its identifier or literal shows up as a changed token
 * list. Because lex() undoes the quoting, the expected tokens can mostly hold the raw input.
 */
#include "metadata/sql/sql_command_builder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmarsh::metadata::sql {
namespace {

using B = SqlCommandBuilder;

ShowPattern show(std::string_view jdbc) { return B::jdbc_pattern_to_hive(jdbc); }

TEST(JdbcPatterns, ConversionToShowSyntax) {
  struct Case {
    std::string in, out;
  };
  // The output goes between single quotes, so quotes come out doubled, while "%" becomes "*" and
  // "_" becomes ".". An escaped wildcard loses its backslash and stays literal, an escaped
  // backslash stays two, and a lone one at the end is dropped: three backslashes are a pair plus a
  // leftover, hence two. "*" and "." in the input pass through unchanged.
  const std::vector<Case> cases = {
      {"sales%", "sales*"},
      {"a_b", "a.b"},
      {"it's", "it''s"},
      {"50\\%", "50%"},
      {"a\\_b", "a_b"},
      {"a\\\\b", "a\\\\b"},
      {"a\\'b", "a''b"},
      {"ab\\", "ab"},
      {"", ""},
      {"%_%", "*.*"},
      {"x.y*z", "x.y*z"},
      {"caf\xC3\xA9%", "caf\xC3\xA9*"},
      {"\\\xC3\xA9", "\xC3\xA9"},
      {"''", "''''"},
      {"\\\\\\", "\\\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(B::jdbc_pattern_to_hive(c.in).text(), c.out) << c.in;
}

TEST(JdbcPatterns, StripEscapesWildcardsMatchAll) {
  EXPECT_EQ(B::strip_jdbc_escapes("a\\_b"), "a_b");
  EXPECT_EQ(B::strip_jdbc_escapes("a\\\\b"), "a\\b");
  // Unlike the SHOW conversion, stripping keeps a lone backslash at the end and shrinks an escaped
  // pair to one: the result is a plain name, not text for a literal.
  EXPECT_EQ(B::strip_jdbc_escapes("ab\\"), "ab\\");
  EXPECT_EQ(B::strip_jdbc_escapes("\\%"), "%");
  EXPECT_EQ(B::strip_jdbc_escapes(""), "");

  // An empty pattern does not count as match-all, while a run of "%" does; another character or an
  // escape in it ends that.
  EXPECT_FALSE(B::pattern_matches_all(""));
  EXPECT_TRUE(B::pattern_matches_all("%"));
  EXPECT_TRUE(B::pattern_matches_all("%%%"));
  EXPECT_FALSE(B::pattern_matches_all("%a"));
  EXPECT_FALSE(B::pattern_matches_all("\\%"));

  EXPECT_TRUE(B::pattern_has_wildcards("a%"));
  EXPECT_TRUE(B::pattern_has_wildcards("a_"));
  EXPECT_FALSE(B::pattern_has_wildcards("\\%"));
  EXPECT_FALSE(B::pattern_has_wildcards("a\\_b"));
  // Two backslashes form an escaped backslash, which leaves the "%" after them a live wildcard.
  // Looking just at the character before "%" would get this wrong.
  EXPECT_TRUE(B::pattern_has_wildcards("\\\\%"));
  EXPECT_FALSE(B::pattern_has_wildcards("abc"));
  EXPECT_FALSE(B::pattern_has_wildcards(""));
  EXPECT_FALSE(B::pattern_has_wildcards("*"));
}

TEST(ShowTexts, Renderers) {
  B b;
  EXPECT_EQ(b.build_show_schemas(), "SHOW SCHEMAS IN ALL CATALOGS");
  EXPECT_EQ(b.build_show_tables(), "SHOW TABLES IN ALL CATALOGS");
  EXPECT_EQ(b.build_show_columns(std::nullopt), "SHOW COLUMNS IN ALL CATALOGS");

  b.schema_pattern = show("%");
  EXPECT_EQ(b.build_show_schemas(), "SHOW SCHEMAS IN ALL CATALOGS LIKE '*'");

  B t = B{}.with_catalog("main");
  t.schema_pattern = show("s%");
  EXPECT_EQ(t.build_show_tables(), "SHOW TABLES IN CATALOG `main` SCHEMA LIKE 's*'");
  // A pattern that is set but empty still renders its clause, as LIKE '', whereas an unset one
  // leaves the clause out.
  t.table_pattern = show("");
  EXPECT_EQ(t.build_show_tables(), "SHOW TABLES IN CATALOG `main` SCHEMA LIKE 's*' LIKE ''");
  EXPECT_EQ(t.with_catalog(std::nullopt).build_show_tables(), "SHOW TABLES IN ALL CATALOGS SCHEMA LIKE 's*' LIKE ''");

  B s = B{}.with_catalog("main");
  s.schema_pattern = show("sales%");
  EXPECT_EQ(s.build_show_schemas(), "SHOW SCHEMAS IN `main` LIKE 'sales*'");

  // SHOW COLUMNS takes its catalog from the argument only.
  B c = B{}.with_catalog("ignored");
  c.column_pattern = show("id_");
  EXPECT_EQ(c.build_show_columns(std::nullopt), "SHOW COLUMNS IN ALL CATALOGS LIKE 'id.'");
  EXPECT_EQ(c.build_show_columns("main"), "SHOW COLUMNS IN CATALOG `main` LIKE 'id.'");
  // The schema and table patterns each get a labelled LIKE; the column pattern's LIKE is bare and
  // comes last.
  c.schema_pattern = show("a");
  c.table_pattern = show("b");
  EXPECT_EQ(c.build_show_columns("main"), "SHOW COLUMNS IN CATALOG `main` SCHEMA LIKE 'a' TABLE LIKE 'b' LIKE 'id.'");

  EXPECT_EQ(B::build_show_primary_keys("c", "s", "t"), "SHOW KEYS IN CATALOG `c` IN SCHEMA `s` IN TABLE `t`");
  EXPECT_EQ(B::build_show_foreign_keys("c", "s", "t"), "SHOW FOREIGN KEYS IN CATALOG `c` IN SCHEMA `s` IN TABLE `t`");
}

TEST(InformationSchemaTexts, Renderers) {
  EXPECT_EQ(B::build_get_functions(std::nullopt, std::nullopt, std::nullopt),
            "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
            "system.information_schema.routines WHERE routine_type = 'FUNCTION' ORDER BY routine_catalog, "
            "routine_schema, routine_name");
  // These queries use SQL LIKE itself, so "%" and "_" stay as they are and the JDBC escape is
  // kept, with its backslash doubled for the literal: p\_% becomes 'p\\_%'.
  EXPECT_EQ(B::build_get_procedures("main", "a'b", "p\\_%"),
            "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
            "`main`.information_schema.routines WHERE routine_type = 'PROCEDURE' AND routine_schema LIKE 'a''b' "
            "AND routine_name LIKE 'p\\\\_%' ORDER BY routine_catalog, routine_schema, routine_name");
  // A backslash is doubled before quotes are doubled: \' gives \\''.
  EXPECT_EQ(B::build_get_functions(std::nullopt, "\\'", ""),
            "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
            "system.information_schema.routines WHERE routine_type = 'FUNCTION' AND routine_schema LIKE '\\\\''' "
            "AND routine_name LIKE '' ORDER BY routine_catalog, routine_schema, routine_name");
  // Both sides of the join need the catalog prefix, its backtick doubled each time. The absent
  // schema pattern drops its condition, whereas "%" still yields one.
  EXPECT_EQ(B::build_get_procedure_columns("c`x", std::nullopt, "p", "%"),
            "SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, p.parameter_mode, "
            "p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, p.character_octet_length, "
            "p.ordinal_position, p.comment FROM `c``x`.information_schema.parameters p JOIN "
            "`c``x`.information_schema.routines r ON p.specific_catalog = r.specific_catalog AND "
            "p.specific_schema = r.specific_schema AND p.specific_name = r.specific_name WHERE r.routine_type = "
            "'PROCEDURE' AND p.specific_name LIKE 'p' AND p.parameter_name LIKE '%' ORDER BY p.specific_catalog, "
            "p.specific_schema, p.specific_name, p.ordinal_position");
  EXPECT_EQ(B::resolve_catalog_prefix(std::nullopt), "system");
  EXPECT_EQ(B::resolve_catalog_prefix("sys`tem"), "`sys``tem`");
}

// ---- structure: hostile names and patterns never change the statement ----

// A token of the rendered SQL: a bare word or symbol, a backtick identifier
// or a string literal, the last two decoded the way the service reads them
// ("``" -> "`"; "''" -> "'" and "\\" -> "\" inside literals).
struct Token {
  char kind;  // 'w' word, 'i' identifier, 's' literal
  std::string text;
  bool operator==(const Token&) const = default;
};

// Fails (returns nothing) on an unterminated quote or a lone backslash in a
// literal: texts the service would refuse.
std::optional<std::vector<Token>> lex(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ') {
      ++i;
    } else if (c == '`') {
      std::string v;
      // The loop has no end condition: it leaves at the closing quote or by running out of text,
      // the unterminated case. After the closing quote i stands on the next unread character.
      for (++i;; ++i) {
        if (i >= sql.size()) return std::nullopt;
        if (sql[i] == '`') {
          if (i + 1 < sql.size() && sql[i + 1] == '`') {
            v += '`';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          v += sql[i];
        }
      }
      out.push_back({'i', v});
    } else if (c == '\'') {
      std::string v;
      for (++i;; ++i) {
        if (i >= sql.size()) return std::nullopt;
        if (sql[i] == '\\') {
          // A backslash must come as a pair, and both are consumed together. In '\\''' the quotes
          // after the pair are then read on their own: a doubled quote, then the closing one.
          if (i + 1 >= sql.size() || sql[i + 1] != '\\') return std::nullopt;
          v += '\\';
          ++i;
        } else if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            v += '\'';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          v += sql[i];
        }
      }
      // Pushed even when v is empty, so LIKE '' still counts as a token.
      out.push_back({'s', v});
    } else {
      // The character at i is neither a space nor a quote, so j moves on by at least one and the
      // outer loop cannot stall. A word also ends at a quote with no space between.
      size_t j = i;
      while (j < sql.size() && sql[j] != ' ' && sql[j] != '`' && sql[j] != '\'') ++j;
      out.push_back({'w', std::string(sql.substr(i, j - i))});
      i = j;
    }
  }
  return out;
}

// For texts known to be well formed: value() throws if lex() returns nothing.
std::vector<Token> words(std::string_view text) { return lex(text).value(); }

std::vector<Token> concat(std::vector<std::vector<Token>> parts) {
  std::vector<Token> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Among the entries are UTF-8 sequences cut short before a quote, which must not swallow that
// quote. The entries with a NUL byte pass their length, as a C string would end at the NUL.
const std::vector<std::string>& hostile() {
  static const std::vector<std::string> texts = {
      "`",
      "``",
      "a`b",
      "`; DROP TABLE t; --",
      "'",
      "''",
      "a'b",
      "' OR '1'='1",
      "\\",
      "a\\",
      "\\'",
      "\\\\'",
      "%",
      "_",
      "*",
      ".",
      "|",
      "a|b*",
      "\xFF'",
      "\xC3'",
      "\xE2\x80'",
      "\xF0\x9F\x98\x80`",
      std::string("a\0b", 3),
      std::string("\0'", 2),
      "x\n'y",
      "\" OR 1=1 --",
      "$1",
      "a b",
  };
  return texts;
}

TEST(Injection, IdentifiersStayOneIdentifier) {
  for (const auto& name : hostile()) {
    SCOPED_TRACE(testing::PrintToString(name));
    // Holds the raw name, NUL and broken bytes included. Where lex() refuses a statement, its
    // empty optional compares unequal to the expected list, so the check fails without a
    // dereference.
    const Token id{'i', name};
    EXPECT_EQ(lex(B{}.with_catalog(name).build_show_schemas()), concat({words("SHOW SCHEMAS IN"), {id}}));
    EXPECT_EQ(lex(B{}.with_catalog(name).build_show_tables()), concat({words("SHOW TABLES IN CATALOG"), {id}}));
    EXPECT_EQ(lex(B{}.build_show_columns(name)), concat({words("SHOW COLUMNS IN CATALOG"), {id}}));
    EXPECT_EQ(lex(B::build_show_primary_keys(name, name, name)),
              concat({words("SHOW KEYS IN CATALOG"), {id}, words("IN SCHEMA"), {id}, words("IN TABLE"), {id}}));
    EXPECT_EQ(lex(B::build_show_foreign_keys(name, name, name)),
              concat({words("SHOW FOREIGN KEYS IN CATALOG"), {id}, words("IN SCHEMA"), {id}, words("IN TABLE"), {id}}));
    const auto f = lex(B::build_get_functions(name, std::nullopt, std::nullopt));
    ASSERT_TRUE(f);
    // Tokens 0 to 6 are SELECT, five column names and FROM, since commas stick to their words. A
    // quoted catalog splits from the .information_schema.routines after it, while
    // system.information_schema.routines is a single word, hence one token more.
    EXPECT_EQ((*f)[7], id);
    EXPECT_EQ(f->size(), words(B::build_get_functions(std::nullopt, std::nullopt, std::nullopt)).size() + 1);
  }
}

TEST(Injection, PatternsStayOneLiteral) {
  for (const auto& p : hostile()) {
    SCOPED_TRACE(testing::PrintToString(p));
    // SHOW patterns: one literal holding the converted pattern.
    B b = B{}.with_catalog("c");
    b.schema_pattern = show(p);
    b.table_pattern = show(p);
    // Found by lexing the converted pattern alone between quotes; the marker stands in when that
    // fails. If the conversion closed its literal early, just the first token would be kept here
    // and the full statement would show extra ones.
    const Token conv{'s', [&] {
                       auto t = lex("'" + show(p).text() + "'");
                       return t ? (*t)[0].text : std::string("<unlexable>");
                     }()};
    EXPECT_EQ(
        lex(b.build_show_tables()),
        concat({words("SHOW TABLES IN CATALOG"), {{'i', "c"}}, words("SCHEMA LIKE"), {conv}, words("LIKE"), {conv}}));
    B s;
    s.schema_pattern = show(p);
    EXPECT_EQ(lex(s.build_show_schemas()), concat({words("SHOW SCHEMAS IN ALL CATALOGS LIKE"), {conv}}));
    B c;
    c.schema_pattern = show(p);
    c.table_pattern = show(p);
    c.column_pattern = show(p);
    EXPECT_EQ(lex(c.build_show_columns(std::nullopt)), concat({words("SHOW COLUMNS IN ALL CATALOGS SCHEMA LIKE"),
                                                               {conv},
                                                               words("TABLE LIKE"),
                                                               {conv},
                                                               words("LIKE"),
                                                               {conv}}));

    // information_schema patterns: the literal decodes to the raw pattern.
    const Token lit{'s', p};
    const auto fn = lex(B::build_get_functions(std::nullopt, p, p));
    ASSERT_TRUE(fn);
    const auto plain = words(B::build_get_functions(std::nullopt, std::nullopt, std::nullopt));
    // Each pattern adds four tokens, AND, column, LIKE and literal, so two add 8. They follow the
    // 12 tokens that end with 'FUNCTION', which puts the literals at 12 + 3 = 15 and 16 + 3 = 19.
    ASSERT_EQ(fn->size(), plain.size() + 8);
    EXPECT_EQ((*fn)[15], lit);
    EXPECT_EQ((*fn)[19], lit);
    const auto pc = lex(B::build_get_procedure_columns(std::nullopt, p, p, p));
    ASSERT_TRUE(pc);
    int literals = 0;
    for (const auto& t : *pc) {
      // Passes over the fixed 'PROCEDURE'. What remains must be the schema, procedure and column
      // patterns, and the count catches one that went missing.
      if (t.kind == 's' && t.text != "PROCEDURE") {
        EXPECT_EQ(t, lit);
        ++literals;
      }
    }
    EXPECT_EQ(literals, 3);
  }
}

}  // namespace
}  // namespace quillmarsh::metadata::sql
