// The catalog metadata calls through the C interface, against the local
// warehouse's sample catalog: argument reading, the calls' answers, and the
// streams they hand out.
#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include <thread>

#include "c_abi/c_abi_fixture.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::testing {
namespace {

// Runs the catalog metadata calls against the local warehouse and checks their rows, their
// refusals and the requests they cause. A case gets a KernelResultStream from a call, read_all
// drains and closes it into an Arrow table, and column turns one column into texts to compare.
// Streams close their statements in the background, so cases that compare log_position first wait
// until no statement is open. The session is opened in SetUp after the sample data is loaded.
class MetadataCalls : public CAbiWarehouseTest {
 protected:
  void SetUp() override {
    CAbiWarehouseTest::SetUp();
    ctl->load_sample_data();
    session = open();
  }

  // Reads the stream to its end and closes it.
  std::shared_ptr<arrow::Table> read_all(KernelResultStream* stream) {
    ArrowSchema c_schema;
    EXPECT_EQ(kernel_result_stream_get_schema(stream, &c_schema), 0) << last_message();
    // The import takes over the C struct and its release callback, so c_schema must not be
    // released here as well.
    std::shared_ptr<arrow::Schema> schema = *arrow::ImportSchema(&c_schema);
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (;;) {
      ArrowArray array;
      ArrowSchema type;
      EXPECT_EQ(kernel_result_stream_next_batch(stream, &array, &type), 0) << last_message();
      // The end of the stream is no error: the call returns 0 and leaves an array whose release
      // callback is null. This has to be tested before the import, which needs a live array.
      if (array.release == nullptr) break;
      // Takes ownership of both structs, which is why each round declares new ones.
      auto batch = arrow::ImportRecordBatch(&array, &type);
      EXPECT_TRUE(batch.ok());
      // ValidateFull also looks at the data itself, such as offsets, and not just at lengths and
      // buffer counts.
      EXPECT_TRUE((*batch)->ValidateFull().ok());
      batches.push_back(*batch);
    }
    // The batches are still read after this close, so they must not depend on the stream staying
    // open.
    EXPECT_EQ(kernel_result_stream_close(stream), 0);
    // Passing the schema separately lets a stream without batches still give a table with its
    // columns, which the empty foreign-key answer is checked for.
    return *arrow::Table::FromRecordBatches(schema->RemoveMetadata(), batches);
  }

  // The values of one column as texts ("null" for nulls).
  static std::vector<std::string> column(const std::shared_ptr<arrow::Table>& t, const std::string& name) {
    std::vector<std::string> out;
    auto col = t->GetColumnByName(name);
    // Reports the missing column and returns an empty list, so the caller's comparison goes on
    // without dereferencing null.
    if (!col) {
      ADD_FAILURE() << "no column " << name << " in " << t->schema()->ToString();
      return out;
    }
    // GetScalar takes an index over the whole column, so the batch boundaries need no handling
    // here.
    for (int64_t i = 0; i < col->length(); ++i) out.push_back((*col->GetScalar(i))->ToString());
    return out;
  }
};

TEST_F(MetadataCalls, CatalogsSchemasTablesColumns) {
  KernelResultStream* stream = nullptr;
  ASSERT_EQ(kernel_metadata_list_catalogs(session, &stream), 0) << last_message();
  auto catalogs = column(read_all(stream), "TABLE_CAT");
  EXPECT_NE(std::find(catalogs.begin(), catalogs.end(), "sample"), catalogs.end());

  // "" and blanks as an optional pattern mean "not given".
  for (const char* pattern : {static_cast<const char*>(nullptr), "", " \t\xC2\xA0"}) {
    // The last pattern is a space, a tab and the UTF-8 no-break space (C2 A0), so blanks beyond
    // ASCII count as blank too.
    ASSERT_EQ(kernel_metadata_list_schemas(session, "sample", pattern, &stream), 0) << last_message();
    auto schemas = column(read_all(stream), "TABLE_SCHEM");
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), "shop"), schemas.end());
  }

  // The type list is split at commas, trimmed and matched without regard to case; the blank item
  // is ignored and the repeated view adds no second row. The catalog acts as a pattern here, so
  // "samp%" finds sample.
  ASSERT_EQ(kernel_metadata_list_tables(session, "samp%", "shop", nullptr, " VIEW , ,view", &stream), 0);
  EXPECT_EQ(column(read_all(stream), "TABLE_NAME"), std::vector<std::string>{"order_totals"});
  ASSERT_EQ(kernel_metadata_list_tables(session, "sample", "shop", "%", ",, ", &stream), 0);
  EXPECT_EQ(column(read_all(stream), "TABLE_NAME").size(), 4u);  // no filter

  ASSERT_EQ(kernel_metadata_list_columns(session, "sample", "shop", "customers", nullptr, &stream), 0);
  EXPECT_EQ(column(read_all(stream), "COLUMN_NAME"),
            (std::vector<std::string>{"customer_id", "name", "city", "joined"}));
}

TEST_F(MetadataCalls, KeysFunctionsProceduresAndTableTypes) {
  KernelResultStream* stream = nullptr;
  ASSERT_EQ(kernel_metadata_primary_keys(session, "sample", "shop", "customers", &stream), 0) << last_message();
  EXPECT_EQ(column(read_all(stream), "COLUMN_NAME"), std::vector<std::string>{"customer_id"});

  // Only the foreign side is given; the three nulls leave the other table open, so both
  // foreign-key columns of orders are returned.
  ASSERT_EQ(kernel_metadata_foreign_keys(session, nullptr, nullptr, nullptr, "sample", "shop", "orders", &stream), 0)
      << last_message();
  EXPECT_EQ(column(read_all(stream), "FKCOLUMN_NAME").size(), 2u);

  ASSERT_EQ(kernel_metadata_functions(session, "sample", "shop", "price%", &stream), 0) << last_message();
  EXPECT_EQ(column(read_all(stream), "FUNCTION_NAME"), std::vector<std::string>{"price_with_tax"});
  ASSERT_EQ(kernel_metadata_procedures(session, "sample", nullptr, nullptr, &stream), 0) << last_message();
  EXPECT_EQ(column(read_all(stream), "PROCEDURE_NAME"), std::vector<std::string>{"restock"});
  ASSERT_EQ(kernel_metadata_procedure_columns(session, "sample", "shop", "restock", "%", &stream), 0);
  EXPECT_EQ(column(read_all(stream), "COLUMN_NAME").size(), 3u);

  // Answered without a request (once the background closes of the streams
  // above are done).
  ASSERT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("open_statements").as_int64() == 0; }));
  // Taken only after the wait, because a late close request would move the position and fail the
  // comparisons below.
  const int64_t before = log_position();
  ASSERT_EQ(kernel_metadata_list_table_types(session, &stream), 0);
  EXPECT_EQ(column(read_all(stream), "TABLE_TYPE"),
            (std::vector<std::string>{"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"}));
  EXPECT_EQ(log_position(), before);

  // Without a foreign table: an empty stream in the layout, no request.
  ASSERT_EQ(kernel_metadata_foreign_keys(session, "sample", "shop", "customers", nullptr, nullptr, "  ", &stream), 0);
  auto empty = read_all(stream);
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_GT(empty->num_columns(), 0);
  EXPECT_EQ(log_position(), before);
}

TEST_F(MetadataCalls, ArgumentsAreReadInOrderAndRefusedBeforeAnyRequest) {
  // Each c is one byte, so the two strings sit exactly on and just over the 255-byte limit.
  const std::string longest(255, 'c');
  const std::string too_long(256, 'c');
  struct Case {
    // The loop supplies the out pointer, so it can check afterwards that a refused call did not
    // write to it. The null-out case ignores it.
    std::function<int32_t(KernelResultStream**)> call;
    std::string message;
  } cases[] = {
      {[&](KernelResultStream** out) { return kernel_metadata_list_catalogs(nullptr, out); },
       "metadata: session must not be null"},
      {[&](KernelResultStream**) { return kernel_metadata_list_catalogs(session, nullptr); },
       "metadata: out must not be null"},
      {[&](KernelResultStream** out) { return kernel_metadata_list_schemas(session, nullptr, "\xff", out); },
       "schema_pattern is not valid UTF-8"},
      {[&](KernelResultStream** out) { return kernel_metadata_primary_keys(session, "c", "s", nullptr, out); },
       "table must not be null"},
      {[&](KernelResultStream** out) { return kernel_metadata_primary_keys(session, "c", "s", "", out); },
       "identifier must not be empty"},
      {[&](KernelResultStream** out) { return kernel_metadata_primary_keys(session, "c", "s", " \t", out); },
       "identifier must not be all whitespace"},
      {[&](KernelResultStream** out) { return kernel_metadata_primary_keys(session, nullptr, "s", "t", out); },
       "primary_keys requires a catalog identifier"},
      {[&](KernelResultStream** out) {
         // A missing foreign catalog is refused when the foreign table is given, whereas a blank
         // foreign table gives an empty stream.
         return kernel_metadata_foreign_keys(session, nullptr, nullptr, nullptr, nullptr, "s", "t", out);
       },
       "foreign_keys requires foreign_catalog"},
      {[&](KernelResultStream** out) {
         // Two arguments are bad: the catalog has 256 bytes and the later table pattern is not
         // UTF-8. The expected message is the catalog's, which fixes the order of checking.
         return kernel_metadata_list_columns(session, too_long.c_str(), nullptr, "\xff", nullptr, out);
       },
       "identifier exceeds 255-byte limit (256 bytes)"},
      {[&](KernelResultStream** out) { return kernel_metadata_list_schemas(session, "sample", too_long.c_str(), out); },
       "LIKE pattern exceeds 255-byte limit (256 bytes)"},
      {[&](KernelResultStream** out) { return kernel_metadata_list_schemas(session, "a`b", nullptr, out); },
       "identifier must not contain a backtick character"},
  };
  ASSERT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("open_statements").as_int64() == 0; }));
  const int64_t before = log_position();
  for (const Case& c : cases) {
    // A marker that is never dereferenced. Unlike null, it also reveals a call that resets the
    // pointer before refusing.
    KernelResultStream* held = reinterpret_cast<KernelResultStream*>(0x1);
    EXPECT_EQ(c.call(&held), 1);
    EXPECT_EQ(last_message(), c.message);
    EXPECT_EQ(held, reinterpret_cast<KernelResultStream*>(0x1));  // left as it was
  }
  EXPECT_EQ(log_position(), before);
  // 255 bytes pass; a backtick is fine in a pattern and in list_tables' catalog.
  KernelResultStream* stream = nullptr;
  // The limit is inclusive. No catalog has this name, and that is an empty result rather than an
  // error.
  ASSERT_EQ(kernel_metadata_list_schemas(session, longest.c_str(), "a`b", &stream), 0) << last_message();
  EXPECT_EQ(read_all(stream)->num_rows(), 0);
  ASSERT_EQ(kernel_metadata_list_tables(session, "a`b", nullptr, nullptr, nullptr, &stream), 0) << last_message();
  EXPECT_EQ(read_all(stream)->num_rows(), 0);
}

TEST_F(MetadataCalls, RefusedOnALibraryThreadWithoutReadingNames) {
  std::pair<int32_t, std::string> outcome;
  on_library_thread([&] {
    KernelResultStream* out = nullptr;
    // A braced list is evaluated left to right, so last_message runs after the call. It also has
    // to run in this lambda, because the last error belongs to the thread that made the call.
    outcome = {kernel_metadata_list_schemas(session, "\xff", "\xff", &out), last_message()};
  });
  // Code 10 rather than 1 shows that the thread check comes before the UTF-8 check, which both
  // names would fail.
  EXPECT_EQ(outcome.first, 10);
  EXPECT_EQ(outcome.second.rfind("kernel C ABI called from within a asio runtime thread", 0), 0u);
}

TEST_F(MetadataCalls, AStreamOutlivesItsSessionHandleAndClosesItsStatement) {
  KernelResultStream* stream = nullptr;
  ASSERT_EQ(kernel_metadata_list_tables(session, "sample", "shop", "%", nullptr, &stream), 0);
  ASSERT_EQ(kernel_session_close(session), 0);
  // The handle is spent after the close; clearing it keeps it from being used again.
  session = nullptr;
  auto tables = read_all(stream);  // closes the stream
  EXPECT_EQ(tables->num_rows(), 4);
  // Waits instead of checking once, since the statement is closed in the background after the
  // stream's close has returned.
  EXPECT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("open_statements").as_int64() == 0; }));
}

}  // namespace
}  // namespace quillmarsh::testing
