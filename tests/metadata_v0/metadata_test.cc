// The metadata calls against the local warehouse: layouts, the SQL the
// service parsed, empty results without a request, not-found mapping,
// closing of every statement.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "metadata/schemas/schemas.h"
#include "metadata/sql/sql_command_builder.h"
#include "metadata/thrift_shape/layouts.h"
#include "metadata_v0/metadata_fixture.h"
#include "support/peers.h"
#include "telemetry/telemetry_config.h"

namespace quillmarsh::testing {
namespace {

namespace ts = metadata::thrift_shape;
using metadata_v0::TableTypes;

// The three listings run first and their statements are checked together afterwards, so the
// expected SQL has to stay in call order.
TEST_F(MetadataTest, CatalogsAndSchemas) {
  const auto cats = must(md().list_catalogs());
  // Raw pointers are compared, so a stream must carry the very schema object the layout function
  // returns. An equal copy with the same fields would fail here.
  EXPECT_EQ(cats.schema.get(), ts::GET_CATALOGS_SCHEMA().get());
  EXPECT_EQ(cats.texts("TABLE_CAT"), (Texts{"cat_a", "cat_b", "memory", kHostile}));

  const auto sales = must(md().list_schemas(oid("cat_a"), pat("s%")));
  EXPECT_EQ(sales.schema.get(), ts::GET_SCHEMAS_SCHEMA().get());
  EXPECT_EQ(sales.texts("TABLE_SCHEM"), (Texts{"sales", "staff"}));
  EXPECT_EQ(sales.texts("TABLE_CATALOG"), (Texts{"cat_a", "cat_a"}));

  // With no catalog given, TABLE_CATALOG can't be filled from the arguments: "cat_b" has to come
  // from the row the service sent.
  const auto everywhere = must(md().list_schemas(none, pat("oth_r")));
  EXPECT_EQ(everywhere.texts("TABLE_SCHEM"), (Texts{"other"}));
  EXPECT_EQ(everywhere.texts("TABLE_CATALOG"), (Texts{"cat_b"}));

  const auto sent = statements_since_mark();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sql_of(sent[0]), "SHOW CATALOGS");
  // The catalog is an exact name and goes out in backticks. The schema pattern is translated, "%"
  // to "*" and "_" to ".", so "s%" becomes 's*' and "oth_r" below becomes 'oth.r'.
  EXPECT_EQ(sql_of(sent[1]), "SHOW SCHEMAS IN `cat_a` LIKE 's*'");
  EXPECT_EQ(sql_of(sent[2]), "SHOW SCHEMAS IN ALL CATALOGS LIKE 'oth.r'");
  for (const auto& st : sent) {
    EXPECT_TRUE(st.at("sync_metadata").as_bool());
    EXPECT_EQ(st.at("session_id").as_string(), session->session_id());
  }
  // Every stream was released: each statement is closed in the background.
  EXPECT_TRUE(no_open_statements());
}

// An empty pattern can match no name, so the call answers with zero rows by itself. That differs
// from an absent pattern, which does not filter. The empty stream must still carry the full layout
// of its call.
TEST_F(MetadataTest, EmptyPatternsAndLocalAnswersSendNothing) {
  const auto schemas = must(md().list_schemas(oid("cat_a"), pat("")));
  EXPECT_EQ(schemas.schema.get(), ts::GET_SCHEMAS_SCHEMA().get());
  EXPECT_EQ(schemas.rows(), 0);
  const auto columns = must(md().list_columns(oid("cat_a"), pat("sales"), pat("parent"), pat("")));
  EXPECT_EQ(columns.schema.get(), ts::GET_COLUMNS_SCHEMA().get());
  EXPECT_EQ(columns.rows(), 0);
  const auto tables = must(md().list_tables(pat(""), none, none, none));
  EXPECT_EQ(tables.schema.get(), ts::GET_TABLES_SCHEMA().get());
  EXPECT_EQ(tables.rows(), 0);
  // Without a foreign table the result is empty, even though the foreign catalog and schema are
  // missing too. Once the table is given, those gaps are errors, as KeyArgumentsAreRequired
  // checks, so the table has to be looked at first.
  const auto no_fk_table = must(md().foreign_keys(none, none, none, none, none, none));
  EXPECT_EQ(no_fk_table.schema.get(), ts::GET_CROSS_REFERENCE_SCHEMA().get());
  EXPECT_TRUE(statements_since_mark().empty());

  // The local answers work even once the server has forgotten the session.
  ctl->reset();
  const auto types = must(md().table_types());
  EXPECT_EQ(types.schema.get(), metadata::schemas::TABLE_TYPES_SCHEMA().get());
  EXPECT_EQ(types.texts("TABLE_TYPE"), (Texts{"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"}));
  const auto info = must(md().type_info());
  EXPECT_EQ(info.rows(), 20);
  EXPECT_EQ(info.schema.get(), metadata::schemas::TYPE_INFO_SCHEMA().get());
  mark();
  EXPECT_TRUE(statements_since_mark().empty());
  // The service's own count: table_types and type_info answered after the reset and created no
  // statement.
  EXPECT_EQ(ctl->counter("statements_created"), 0);
}

TEST_F(MetadataTest, TablesForOneOrAllCatalogs) {
  // A catalog pattern made only of "%" means the same as no catalog. All three forms must send the
  // single ALL CATALOGS statement, not list the catalogs and query each one.
  for (const std::optional<std::string>& catalog :
       {std::optional<std::string>(), std::optional<std::string>("%"), std::optional<std::string>("%%")}) {
    // Each round starts from a new mark. Without it the second round would also see the first
    // round's statement, and the size check below would fail.
    mark();
    const auto all = must(md().list_tables(catalog ? pat(*catalog) : none, none, none, none));
    EXPECT_EQ(all.rows(), 7) << catalog.value_or("<absent>");
    const auto sent = statements_since_mark();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sql_of(sent[0]), "SHOW TABLES IN ALL CATALOGS");
  }

  mark();
  const auto sales = must(md().list_tables(pat("cat_a"), pat("sales"), none, none));
  EXPECT_EQ(sales.schema.get(), ts::GET_TABLES_SCHEMA().get());
  // Sorted by type, then catalog, schema, name.
  EXPECT_EQ(sales.texts("TABLE_TYPE"), (Texts{"METRIC_VIEW", "TABLE", "TABLE", "VIEW"}));
  // Names are in order only within one type: "child" and "parent" are the two TABLE rows, while
  // "mv" comes first because METRIC_VIEW sorts before TABLE.
  EXPECT_EQ(sales.texts("TABLE_NAME"), (Texts{"mv", "child", "parent", "v"}));
  // A table without a comment gives an empty string here, not null. The function listing below
  // keeps null for the same case.
  EXPECT_EQ(sales.texts("REMARKS"), (Texts{"METRIC_VIEW", "", "parents", ""}));
  // "cat_a" holds a wildcard "_": the catalogs are listed and each match
  // queried; an escaped "_" names the catalog exactly.
  const auto fanned = statements_since_mark();
  // Of the listed catalogs cat_a, cat_b, memory and the hostile name, only cat_a fits the pattern
  // with "_" as any one character. So one query follows the listing.
  ASSERT_EQ(fanned.size(), 2u);
  EXPECT_EQ(sql_of(fanned[0]), "SHOW CATALOGS");
  EXPECT_EQ(sql_of(fanned[1]), "SHOW TABLES IN CATALOG `cat_a` SCHEMA LIKE 'sales'");

  mark();
  // The table types appear nowhere in the SQL text, so they have to be applied to the rows that
  // come back. The lower-case "table" must keep a row of type TABLE, so the comparison ignores
  // case. Of the four tables and views in sales, only "parent" ends in "t".
  const auto exact = must(md().list_tables(pat("cat\\_a"), pat("sales"), pat("%t"), TableTypes({"table"})));
  EXPECT_EQ(exact.texts("TABLE_NAME"), (Texts{"parent"}));
  const auto sent = statements_since_mark();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sql_of(sent[0]), "SHOW TABLES IN CATALOG `cat_a` SCHEMA LIKE 'sales' LIKE '*t'");
  EXPECT_TRUE(no_open_statements());
}

TEST_F(MetadataTest, ColumnsKeysAndRoutines) {
  const auto cols = must(md().list_columns(oid("cat_a"), pat("sales"), pat("parent"), none));
  EXPECT_EQ(cols.schema.get(), ts::GET_COLUMNS_SCHEMA().get());
  EXPECT_EQ(cols.texts("COLUMN_NAME"), (Texts{"id", "code", "price", "made"}));
  EXPECT_EQ(cols.texts("TYPE_NAME"), (Texts{"INT", "STRING", "DECIMAL(12,3)", "TIMESTAMP"}));
  // The codes line up row by row with the type names above: INT gives 4, STRING 12, DECIMAL(12,3)
  // 3 and TIMESTAMP 93.
  EXPECT_EQ(cols.ints("DATA_TYPE"), (Ints{4, 12, 3, 93}));
  EXPECT_EQ(cols.ints("NULLABLE"), (Ints{0, 0, 1, 1}));
  EXPECT_EQ(cols.texts("IS_NULLABLE"), (Texts{"NO", "NO", "YES", "YES"}));
  EXPECT_EQ(cols.ints("ORDINAL_POSITION"), (Ints{0, 1, 2, 3}));  // as the server numbers them
  // For the decimal the size is its precision, the 12 of DECIMAL(12,3). STRING has no declared
  // length and gets the largest 32-bit signed value.
  EXPECT_EQ(cols.ints("COLUMN_SIZE"), (Ints{10, 2147483647, 12, 29}));
  EXPECT_EQ(cols.texts("TABLE_CAT"), (Texts{"cat_a", "cat_a", "cat_a", "cat_a"}));

  const auto pk = must(md().primary_keys(oid("cat_a"), oid("sales"), id("child")));
  EXPECT_EQ(pk.schema.get(), ts::GET_PRIMARY_KEYS_SCHEMA().get());
  // Key columns come in key order, not by name: "b" is the first part of the key and "a" the
  // second. KEY_SEQ counts from 1, while ORDINAL_POSITION above starts at 0.
  EXPECT_EQ(pk.texts("COLUMN_NAME"), (Texts{"b", "a"}));
  EXPECT_EQ(pk.ints("KEY_SEQ"), (Ints{1, 2}));
  // The first three arguments name a parent table that does not exist under that name. They do not
  // filter: the key that points to "parent" is returned all the same, chosen by the foreign side
  // alone.
  const auto fk =
      must(md().foreign_keys(oid("other"), oid("ignored"), oid("x"), oid("cat_a"), oid("sales"), oid("child")));
  EXPECT_EQ(fk.schema.get(), ts::GET_CROSS_REFERENCE_SCHEMA().get());
  EXPECT_EQ(fk.texts("PKTABLE_NAME"), (Texts{"parent"}));
  EXPECT_EQ(fk.texts("PKCOLUMN_NAME"), (Texts{"id"}));
  EXPECT_EQ(fk.texts("FKCOLUMN_NAME"), (Texts{"parent_id"}));
  EXPECT_EQ(fk.ints("DEFERRABILITY"), (Ints{7}));

  const auto funcs = must(md().functions(none, none, none));
  EXPECT_EQ(funcs.schema.get(), ts::GET_FUNCTIONS_SCHEMA().get());
  EXPECT_EQ(funcs.texts("FUNCTION_NAME"), (Texts{"f_two", "f_one"}));
  // Lines up with the names above: f_two has no comment and stays null, f_one has "first".
  EXPECT_EQ(funcs.texts("REMARKS"), (Texts{std::nullopt, "first"}));
  // The escaped "_" stands for itself, so only a schema spelled sa_es matches. Unescaped, it would
  // also let in a name such as "sales".
  const auto escaped = must(md().functions(oid("cat_a"), pat("sa\\_es"), none));
  EXPECT_EQ(escaped.texts("FUNCTION_NAME"), (Texts{"f_two"}));
  const auto procs = must(md().procedures(none, none, pat("p%")));
  EXPECT_EQ(procs.texts("PROCEDURE_NAME"), (Texts{"p_one"}));
  EXPECT_EQ(procs.texts("SPECIFIC_NAME"), (Texts{"p_one_1"}));
  const auto params = must(md().procedure_columns(oid("cat_b"), none, none, none));
  EXPECT_EQ(params.schema.get(), ts::GET_PROCEDURE_COLUMNS_SCHEMA().get());
  EXPECT_EQ(params.texts("COLUMN_NAME"), (Texts{"in_v", "out_v"}));
  // This and the next two checks read by column: in_v has column type 1, data type 3 and radix 10,
  // and out_v has 4, 8 and 2.
  EXPECT_EQ(params.ints("COLUMN_TYPE"), (Ints{1, 4}));
  EXPECT_EQ(params.ints("DATA_TYPE"), (Ints{3, 8}));
  EXPECT_EQ(params.ints("RADIX"), (Ints{10, 2}));
  EXPECT_TRUE(no_open_statements());
}

// A missing key argument is refused before anything is sent, which the empty statement list at the
// end shows. The catalog is checked before the schema: with both absent, the message names the
// catalog.
TEST_F(MetadataTest, KeyArgumentsAreRequired) {
  auto no_catalog = list(md().primary_keys(none, none, id("t")));
  ASSERT_FALSE(no_catalog);
  EXPECT_EQ(no_catalog.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(no_catalog.error().message, "primary_keys requires a catalog identifier");
  EXPECT_EQ(list(md().primary_keys(oid("c"), none, id("t"))).error().message,
            "primary_keys requires a schema identifier");
  EXPECT_EQ(list(md().foreign_keys(none, none, none, none, oid("s"), oid("t"))).error().message,
            "foreign_keys requires foreign_catalog");
  EXPECT_EQ(list(md().foreign_keys(none, none, none, oid("c"), none, oid("t"))).error().message,
            "foreign_keys requires foreign_schema");
  EXPECT_TRUE(statements_since_mark().empty());
}

TEST_F(MetadataTest, MissingObjectsGiveEmptyResults) {
  const auto schemas = must(md().list_schemas(oid("nope"), none));
  EXPECT_EQ(schemas.rows(), 0);
  EXPECT_EQ(schemas.schema.get(), ts::GET_SCHEMAS_SCHEMA().get());
  EXPECT_EQ(must(md().list_columns(oid("nope"), none, none, none)).rows(), 0);
  EXPECT_EQ(must(md().primary_keys(oid("cat_a"), oid("nope"), id("t"))).rows(), 0);
  EXPECT_EQ(must(md().primary_keys(oid("cat_a"), oid("sales"), id("nope"))).rows(), 0);  // 42P01 + marker
  EXPECT_EQ(must(md().list_tables(pat("nope"), none, none, none)).rows(), 0);

  // From here the service reports a missing object in another style. The calls must recognize that
  // one as well and still give zero rows.
  ctl->configure(boost::json::object{{"metadata", {{"not_found_style", "invalid_parameter"}}}});
  EXPECT_EQ(must(md().functions(oid("nope"), none, none)).rows(), 0);  // no such catalog for the routines
  EXPECT_EQ(must(md().list_columns(oid("nope"), none, none, none)).rows(), 0);

  // A permission error is no missing object.
  ctl->configure(boost::json::object{{"metadata", {{"permission_denied", boost::json::array{"cat_b"}}}}});
  auto denied = list(md().list_schemas(oid("cat_b"), none));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::SqlError);
  // The service's SQLSTATE reaches the caller, who can tell this failure from an empty listing.
  EXPECT_EQ(denied.error().sql_state, "42501");

  // list_catalogs passes even a not-found error on.
  ctl->add_script(boost::json::object{{"match", "SHOW CATALOGS"},
                                      {"final_state", "FAILED"},
                                      {"error", {{"error_code", "NOT_FOUND"}, {"message", "[SCHEMA_NOT_FOUND] x"}}},
                                      {"sql_state", "42704"}});
  auto cats = list(md().list_catalogs());
  ASSERT_FALSE(cats);
  EXPECT_EQ(cats.error().sql_state, "42704");
  EXPECT_TRUE(no_open_statements());
}

// A listing whose statement the service reports CLOSED has lost its answer:
// the call fails rather than list nothing, and the statement is not closed
// again.
TEST_F(MetadataTest, ClosedStatementsFailAndAreNotClosedAgain) {
  ctl->add_script(boost::json::object{{"match", "SHOW SCHEMAS"}, {"final_state", "CLOSED"}});
  const auto schemas = list(md().list_schemas(oid("cat_a"), none));
  ASSERT_FALSE(schemas);
  EXPECT_EQ(schemas.error().code, ErrorCode::DataLoss);
  const auto sent = statements_since_mark();
  // Exactly one statement: the call does not run the listing a second time after the service
  // reports it CLOSED.
  ASSERT_EQ(sent.size(), 1u);
  // The id picks this statement's close requests out of the service's log below, apart from those
  // of other statements.
  const std::string sid(sent[0].at("statement_id").as_string());
  // Another call's stream is released after it: its close has gone out, so
  // a close of the CLOSED statement would have too.
  must(md().list_catalogs());
  EXPECT_TRUE(no_open_statements());
  EXPECT_TRUE(ctl->log(0, "close", sid).empty());
}

TEST_F(MetadataTest, MalformedAnswersFailTheStreamAndStillClose) {
  namespace json = boost::json;
  // One malformed answer: `what` labels a failure in the test output, and `script` holds the
  // changes to the answer. The loop adds which statement they apply to.
  struct Case {
    const char* what;
    json::object script;
  };
  // Three ways to leave the table name without a usable value: the column is absent, its values
  // are null, or its bytes do not decode. In the last, c3 opens a two-byte sequence and 28 cannot
  // continue it. All three must end in the same error.
  const std::vector<Case> cases = {
      {"no tableName", json::object{{"answer_drop", json::array{"tableName"}}}},
      {"null tableName", json::object{{"answer_nulls", json::array{"tableName"}}}},
      // Bytes that are not UTF-8 read as null.
      {"tableName as bad bytes",
       json::object{{"answer_drop", json::array{"tableName"}},
                    {"answer_add",
                     json::object{{"tableName", json::object{{"type", "binary"}, {"values", json::array{"c328"}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::object script = c.script;
    script["match"] = "SHOW TABLES IN CATALOG `cat_b`";
    // The cases all match the same SQL, so each script serves one statement only and cannot answer
    // for the next case.
    script["times"] = 1;
    ctl->add_script(script);
    // The "_" is escaped, so the call sends just the one statement the script matches. list() also
    // reads the stream to its end, so an error raised while reading counts as well as one from the
    // call itself.
    auto r = list(md().list_tables(pat("cat\\_b"), none, none, none));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::DataLoss);
    // The message names the column of the result layout, TABLE_NAME, not the service's tableName.
    EXPECT_TRUE(r.error().message.starts_with("reshape tables: column TABLE_NAME")) << r.error().message;
  }
  ctl->add_script(json::object{
      {"match", "SHOW TABLES IN CATALOG `cat_b`"}, {"times", 1}, {"answer_nulls", json::array{"tableType"}}});
  auto no_type = list(md().list_tables(pat("cat\\_b"), none, none, none));
  ASSERT_FALSE(no_type);
  EXPECT_TRUE(no_type.error().message.starts_with("reshape tables: column TABLE_TYPE")) << no_type.error().message;

  // Extra columns are ignored; other types are converted where they can be.
  ctl->add_script(json::object{
      {"match", "SHOW KEYS"},
      {"answer_drop", json::array{"keySeq"}},
      {"answer_add", json::object{{"keySeq", json::object{{"type", "string"}, {"values", json::array{"1", "x"}}}},
                                  {"bonus", json::object{{"type", "int64"}, {"values", json::array{1, 2}}}}}},
      {"answer_cast", json::object{{"tableName", "large_string"}}}});
  const auto pk = must(md().primary_keys(oid("cat_a"), oid("sales"), id("child")));
  // The text "1" converts to the number 1, while "x" does not and becomes null. KEY_SEQ may be
  // null, so the stream goes on, unlike TABLE_NAME and TABLE_TYPE above, where a null is an error.
  EXPECT_EQ(pk.ints("KEY_SEQ"), (Ints{1, std::nullopt}));
  EXPECT_EQ(pk.texts("TABLE_NAME"), (Texts{"child", "child"}));
  // The added "bonus" column does not widen the result: the layout keeps its six fields.
  EXPECT_EQ(pk.schema->num_fields(), 6);
  EXPECT_TRUE(no_open_statements());
}

TEST_F(MetadataTest, HostileNamesAndPatternsReachTheServiceAsData) {
  // Names and patterns the validation lets through go out quoted: the
  // service's parser reads back exactly what was asked.
  const std::vector<std::string> patterns = {
      kHostile,     "'", "''", "\\", "a\\", "\\'", "%", "_", "*", ".", "|", "' OR '1'='1", "`; DROP TABLE t; --",
      "caf\xC3\xA9"};
  for (const auto& p : patterns) {
    SCOPED_TRACE(p);
    mark();
    // Only success is asked for here, not rows: most of these patterns match nothing. What counts
    // is the text the service parsed, read back below.
    ASSERT_TRUE(list(md().functions(oid("cat_a"), pat(p), pat(p)))) << p;
    ASSERT_TRUE(list(md().list_schemas(none, pat(p))));
    ASSERT_TRUE(list(md().list_columns(none, pat(p), pat(p), pat(p))));
    const auto sent = statements_since_mark();
    ASSERT_EQ(sent.size(), 3u);
    // The routines query carries the JDBC pattern as it was given, so the arguments must equal p
    // itself. The two SHOW commands carry the translated pattern and are compared with `decoded`
    // instead.
    const auto& fn = sent[0].at("catalog_command").as_object();
    EXPECT_EQ(fn.at("kind").as_string(), "routines");
    EXPECT_EQ(fn.at("args").at("schema").as_string(), p);
    EXPECT_EQ(fn.at("args").at("name").as_string(), p);
    const std::string show = metadata::sql::SqlCommandBuilder::jdbc_pattern_to_hive(p).text();
    std::string decoded;  // the SHOW literal's text after the service undoes '' and \\ .
    // Two equal quotes or backslashes in a row yield one, and the extra step of i jumps over the
    // second. Four quotes thus become two: the first is kept, the second skipped, the third kept,
    // the fourth skipped. A single one, also at the very end, stays as it is.
    for (size_t i = 0; i < show.size(); ++i) {
      decoded += show[i];
      if ((show[i] == '\'' || show[i] == '\\') && i + 1 < show.size() && show[i + 1] == show[i]) ++i;
    }
    EXPECT_EQ(sent[1].at("catalog_command").at("args").at("schema").as_string(), decoded);
    const auto& cols = sent[2].at("catalog_command").at("args").as_object();
    EXPECT_EQ(cols.at("schema").as_string(), decoded);
    EXPECT_EQ(cols.at("column").as_string(), decoded);
  }
  // These go out as exact names, not patterns, so "%", "_" and "*" must come back unchanged
  // instead of translated.
  for (const std::string name : {"'", "a'b", "\\", "a\\", "%", "_", "*", ".", "|", "x y", "caf\xC3\xA9"}) {
    SCOPED_TRACE(name);
    mark();
    // A name that exists nowhere gives an empty result, not an error, as
    // MissingObjectsGiveEmptyResults checks, so the calls are expected to succeed.
    ASSERT_TRUE(list(md().primary_keys(oid(name), oid(name), id(name))));
    ASSERT_TRUE(list(md().list_schemas(oid(name), none)));
    const auto sent = statements_since_mark();
    ASSERT_EQ(sent.size(), 2u);
    const auto& keys = sent[0].at("catalog_command").at("args").as_object();
    EXPECT_EQ(keys.at("catalog").as_string(), name);
    EXPECT_EQ(keys.at("schema").as_string(), name);
    EXPECT_EQ(keys.at("table").as_string(), name);
    EXPECT_EQ(sent[1].at("catalog_command").at("args").at("catalog").as_string(), name);
  }
  // A catalog name from the server (backtick and all) is quoted too when the
  // fan-out queries it.
  const auto hostile = must(md().list_tables(pat("we%"), none, none, none));
  EXPECT_EQ(hostile.texts("TABLE_NAME"), (Texts{kHostile}));
  EXPECT_EQ(hostile.texts("TABLE_CAT"), (Texts{kHostile}));
  // After all the patterns above, one of them holding a DROP TABLE, the key and the table itself
  // must still be there. The table has no rows, so the count is 0.
  const auto keys = must(md().primary_keys(oid("cat_a"), oid("sales"), id("parent")));
  EXPECT_EQ(keys.texts("COLUMN_NAME"), (Texts{"id"}));
  EXPECT_EQ(ctl->sql("SELECT count(*) FROM cat_a.sales.parent").at("rows").at(0).at(0).as_int64(), 0);
  EXPECT_TRUE(no_open_statements());
}

}  // namespace
}  // namespace quillmarsh::testing

namespace quillmarsh::testing {
namespace {

// The statement records of the uploaded telemetry: (operation type,
// execution result, compressed, has error), in upload order.
struct SqlRecord {
  // Each is empty when the event lacks the field or holds something other than a string there.
  std::string operation, result, statement_type;
  bool compressed = false;
  bool error = false;
};

// Walks a parsed event of any shape and appends one record for each object that holds a
// "sql_operation" object. `error_here` tells that the object directly around this one had a
// non-null error_info. It reaches one level down only: each object passes on its own finding, and
// arrays pass on nothing.
void collect(const boost::json::value& v, std::vector<SqlRecord>& out, bool error_here = false) {
  if (v.is_array()) {
    for (const auto& x : v.as_array()) collect(x, out);
    return;
  }
  if (!v.is_object()) return;
  const auto& o = v.as_object();
  const bool error = o.contains("error_info") && !o.at("error_info").is_null();
  // A null or non-object sql_operation is no record, and the walk then goes on into the members. A
  // real one ends the walk on this branch, so nothing inside it is collected twice.
  if (const auto* op = o.if_contains("sql_operation"); op != nullptr && op->is_object()) {
    const auto& sql = op->as_object();
    SqlRecord r;
    const auto text = [](const boost::json::value* x) {
      return x != nullptr && x->is_string() ? std::string(x->as_string()) : std::string();
    };
    r.statement_type = text(sql.if_contains("statement_type"));
    r.result = text(sql.if_contains("execution_result"));
    const auto* c = sql.if_contains("is_compressed");
    // Only a JSON true counts as compressed: an absent field or another type reads as false.
    r.compressed = c != nullptr && c->is_bool() && c->as_bool();
    if (const auto* d = sql.if_contains("operation_detail"); d != nullptr && d->is_object()) {
      r.operation = text(d->as_object().if_contains("operation_type"));
    }
    r.error = error || error_here;
    out.push_back(r);
    return;
  }
  for (const auto& [k, x] : o) collect(x, out, error);
}

TEST_F(MetadataTest, EveryCallRecordsOneMetadataStatement) {
  telemetry::TelemetryConfig t;
  t.enabled = true;
  // Batches of one and a short flush interval get each record uploaded soon, so the polling below
  // need not wait for a batch to fill.
  t.batch_size = 1;
  t.flush_interval = std::chrono::milliseconds(20);
  t.circuit_breaker_enabled = false;
  // Replaces the session the fixture opened with one that has telemetry on. md() reads `session`
  // anew at each call, so every call below runs on the new one.
  session.emplace(open(builder().telemetry(t)));
  ASSERT_TRUE(list(md().list_schemas(oid("cat_a"), pat(""))));  // empty: no request
  ASSERT_TRUE(list(md().procedures(none, none, none)));
  ASSERT_TRUE(list(md().foreign_keys(none, none, none, oid("cat_a"), oid("sales"), oid("child"))));
  // Fails on its missing catalog before any request, yet must leave a record, marked as an error.
  ASSERT_FALSE(list(md().primary_keys(none, none, id("t"))));
  ASSERT_TRUE(list(md().type_info()));
  // Both wildcards are live, so cat_a and cat_b match: one catalog listing and two table queries
  // run, but only one record may come of them.
  ASSERT_TRUE(list(md().list_tables(pat("cat_%"), none, none, none)));
  ASSERT_TRUE(run(session->close()));

  std::vector<SqlRecord> records;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round reads the whole log again, so the records of the round before must go first or
    // they would be counted twice.
    records.clear();
    const auto log =
        boost::json::parse(plain_request("GET", ctl->host() + "/_ctl/telemetry/log", "").body).at("uploads").as_array();
    for (const auto& u : log) {
      const auto envelope = boost::json::parse(u.at("body").as_string());
      // The upload is JSON within JSON: the body is a string holding the envelope, and each entry
      // of protoLogs is again a string holding one event.
      for (const auto& text : envelope.at("protoLogs").as_array())
        collect(boost::json::parse(text.as_string()), records);
    }
    size_t metadata = 0;
    for (const auto& r : records) metadata += r.statement_type == "METADATA" ? 1 : 0;
    // Six is one record for each of the six calls above. If they do not arrive in time, the loop
    // just ends and the count check below fails.
    if (metadata >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<SqlRecord> md_records;
  for (const auto& r : records) {
    if (r.statement_type == "METADATA") md_records.push_back(r);
  }
  // One record per call, each with its operation type; the fan-out's own
  // catalog listing and per-catalog queries record nothing of their own.
  ASSERT_EQ(md_records.size(), 6u);
  // Keyed by operation type, so a second record of the same type would replace the first. The
  // count of six above is checked before that can hide one.
  std::map<std::string, SqlRecord> by_op;
  for (const auto& r : md_records) by_op[r.operation] = r;
  ASSERT_TRUE(by_op.contains("LIST_SCHEMAS"));
  // The empty answer that was made without a request is reported like a small inline result, and
  // uncompressed.
  EXPECT_EQ(by_op["LIST_SCHEMAS"].result, "INLINE_ARROW");
  EXPECT_FALSE(by_op["LIST_SCHEMAS"].compressed);
  // This is the procedures call: the other five records have operation types of their own.
  EXPECT_TRUE(by_op.contains("TYPE_UNSPECIFIED"));
  EXPECT_TRUE(by_op.contains("LIST_CROSS_REFERENCES"));
  ASSERT_TRUE(by_op.contains("LIST_PRIMARY_KEYS"));
  EXPECT_TRUE(by_op["LIST_PRIMARY_KEYS"].error);
  // operator[] adds an empty record for a missing key, so an absent operation fails here too: its
  // result would be "" and not INLINE_ARROW.
  EXPECT_EQ(by_op["LIST_TYPE_INFO"].result, "INLINE_ARROW");
  EXPECT_EQ(by_op["LIST_TABLES"].result, "INLINE_ARROW");
}

}  // namespace
}  // namespace quillmarsh::testing
