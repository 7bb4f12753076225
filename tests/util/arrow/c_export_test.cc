#include "util/arrow/c_export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/c/helpers.h>

#include "support/peers.h"
#include "util/arrow/memory.h"

namespace quillmarsh::util::arrow_c {
namespace {

std::shared_ptr<arrow::Array> int64s(int64_t n) {
  arrow::Int64Builder b(arrow_memory::pool());
  for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(i * 7).ok());
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> texts(int64_t n) {
  arrow::StringBuilder b(arrow_memory::pool());
  for (int64_t i = 0; i < n; ++i) EXPECT_TRUE((i % 5 == 0 ? b.AppendNull() : b.Append("t" + std::to_string(i))).ok());
  return b.Finish().ValueOrDie();
}

// Rows of nested columns (a list, a struct, a dictionary), several times
// over: an export fills a struct for every node of the type. Built on the
// library's pool, so that nothing but the exports uses Arrow's default one.
std::shared_ptr<arrow::StructArray> nested_rows(int64_t rows, int copies) {
  auto offsets_b = arrow::Int32Builder(arrow_memory::pool());
  for (int64_t i = 0; i <= rows; ++i) EXPECT_TRUE(offsets_b.Append(static_cast<int32_t>(2 * i)).ok());
  const auto offsets = offsets_b.Finish().ValueOrDie();
  const auto list = arrow::ListArray::FromArrays(*offsets, *texts(2 * rows), arrow_memory::pool()).ValueOrDie();
  const auto inner =
      arrow::StructArray::Make(arrow::ArrayVector{int64s(rows), texts(rows)}, std::vector<std::string>{"n", "t"})
          .ValueOrDie();
  auto indices_b = arrow::Int8Builder(arrow_memory::pool());
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(indices_b.Append(static_cast<int8_t>(i % 3)).ok());
  const auto dict = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()),
                                                       indices_b.Finish().ValueOrDie(), texts(3))
                        .ValueOrDie();
  arrow::ArrayVector columns;
  std::vector<std::string> names;
  for (int c = 0; c < copies; ++c) {
    const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> kinds = {
        {"id", int64s(rows)}, {"tags", list}, {"inner", inner}, {"kind", dict}};
    for (const auto& [name, column] : kinds) {
      columns.push_back(column);
      names.push_back(name + std::to_string(c));
    }
  }
  return arrow::StructArray::Make(columns, names).ValueOrDie();
}

// Exports, moves one child of the array and one of its type out, releases
// the parents and then the children on their own, as a consumer may.
bool export_and_release(const arrow::StructArray& rows) {
  ArrowArray array;
  ArrowSchema type;
  if (!export_array(rows, &array, &type).ok()) return false;
  ArrowArray child;
  ArrowSchema child_type;
  ArrowArrayMove(array.children[1], &child);
  ArrowSchemaMove(type.children[1], &child_type);
  ArrowArrayRelease(&array);
  ArrowSchemaRelease(&type);
  const bool released = ArrowArrayIsReleased(&array) && ArrowSchemaIsReleased(&type);
  ArrowArrayRelease(&child);
  ArrowSchemaRelease(&child_type);
  return released && ArrowArrayIsReleased(&child) && ArrowSchemaIsReleased(&child_type);
}

// The same for a batch, exported as a struct array with its schema.
bool export_and_release(const arrow::RecordBatch& batch) {
  ArrowArray array;
  ArrowSchema schema;
  if (!export_record_batch(batch, &array, &schema).ok()) return false;
  ArrowArray child;
  ArrowArrayMove(array.children[2], &child);
  ArrowArrayRelease(&array);
  ArrowSchemaRelease(&schema);
  ArrowArrayRelease(&child);
  return ArrowArrayIsReleased(&array) && ArrowSchemaIsReleased(&schema) && ArrowArrayIsReleased(&child);
}

TEST(ArrowCExportTest, ExportsReadBackAndReleaseEveryNodeOnce) {
  const auto rows = nested_rows(50, 2);
  const auto schema = arrow::schema(rows->struct_type()->fields(), arrow::key_value_metadata({"k"}, {"v"}));
  arrow::MemoryPool* arrow_default = arrow::default_memory_pool();
  const int64_t before = arrow_default->bytes_allocated();

  // Read back through Arrow's importer, which releases what it took.
  {
    ArrowArray array;
    ArrowSchema type;
    ASSERT_TRUE(export_array(*rows, &array, &type).ok());
    auto back = arrow::ImportArray(&array, &type);
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_TRUE((*back)->Equals(*rows));
    ArrowSchema exported;
    ASSERT_TRUE(export_schema(*schema, &exported).ok());
    auto schema_back = arrow::ImportSchema(&exported);
    ASSERT_TRUE(schema_back.ok()) << schema_back.status().ToString();
    EXPECT_TRUE((*schema_back)->Equals(*schema, /*check_metadata=*/true));
    const auto batch = arrow::RecordBatch::Make(schema, rows->length(), rows->fields());
    ASSERT_TRUE(export_record_batch(*batch, &array, &type).ok());
    auto batch_back = arrow::ImportRecordBatch(&array, &type);
    ASSERT_TRUE(batch_back.ok()) << batch_back.status().ToString();
    EXPECT_TRUE((*batch_back)->Equals(*batch, /*check_metadata=*/true));
  }

  // Children moved out and released after their parents, and a type
  // exported with no array.
  EXPECT_TRUE(export_and_release(*rows));
  EXPECT_TRUE(export_and_release(*arrow::RecordBatch::Make(schema, rows->length(), rows->fields())));
  ArrowSchema exported;
  ASSERT_TRUE(export_schema(*schema, &exported).ok());
  ArrowSchema moved;
  ArrowSchemaMove(exported.children[2], &moved);
  ArrowSchemaRelease(&moved);
  ArrowSchemaRelease(&exported);
  EXPECT_TRUE(ArrowSchemaIsReleased(&exported));

  // Every node's private part is back where the bridge took it from.
  EXPECT_EQ(arrow_default->bytes_allocated(), before);
}

// A consumer may put a release callback of its own on a structure it was
// handed, in place, and call the saved one from it when done; a child still
// attached to its parent included, whose callback the parent's release then
// calls. Each wrapper must run once, and never under the export lock: a fork
// from another thread, made from inside the wrapper, returns at once.
enum class Wrapped { RootArray, RootSchema, AttachedChild, AttachedChildType, AttachedDictionary };

struct WrapState {
  int calls = 0;
  bool fork_returned = false;
  testing::ForkOnRequest* forker = nullptr;
  void (*saved_array)(ArrowArray*) = nullptr;
  void (*saved_schema)(ArrowSchema*) = nullptr;
};
WrapState g_wrap;

void on_wrapped_release() {
  ++g_wrap.calls;
  g_wrap.fork_returned = g_wrap.forker->fork_within(std::chrono::seconds(5));
}
void wrapped_array_release(ArrowArray* a) {
  on_wrapped_release();
  g_wrap.saved_array(a);
}
void wrapped_schema_release(ArrowSchema* s) {
  on_wrapped_release();
  g_wrap.saved_schema(s);
}

// What is wrong once a test released both roots: a root left unreleased, or
// bytes of Arrow's default pool not given back since `before`.
std::string released_faults(const ArrowArray& array, const ArrowSchema& schema, int64_t before) {
  std::string faults;
  if (!ArrowArrayIsReleased(&array) || !ArrowSchemaIsReleased(&schema)) faults += "a root was left unreleased; ";
  if (const int64_t more = arrow::default_memory_pool()->bytes_allocated() - before; more != 0) {
    faults += "Arrow's default pool holds " + std::to_string(more) + " bytes more; ";
  }
  return faults;
}

// Exports a batch of nested columns, wraps one node's callback, releases the
// roots; what went wrong, "" when nothing did.
std::string release_with_wrapper(Wrapped which) {
  testing::ForkOnRequest forker;
  g_wrap = WrapState{.forker = &forker};
  const auto rows = nested_rows(20, 1);  // id, tags (a list), inner (a struct), kind (a dictionary)
  const auto batch =
      arrow::RecordBatch::Make(arrow::schema(rows->struct_type()->fields()), rows->length(), rows->fields());
  const int64_t before = arrow::default_memory_pool()->bytes_allocated();
  ArrowArray array;
  ArrowSchema schema;
  if (!export_record_batch(*batch, &array, &schema).ok()) return "export failed";
  ArrowArray* wrapped_array = which == Wrapped::RootArray            ? &array
                              : which == Wrapped::AttachedChild      ? array.children[2]
                              : which == Wrapped::AttachedDictionary ? array.children[3]->dictionary
                                                                     : nullptr;
  ArrowSchema* wrapped_schema = which == Wrapped::RootSchema          ? &schema
                                : which == Wrapped::AttachedChildType ? schema.children[1]
                                                                      : nullptr;
  if (wrapped_array != nullptr) {
    g_wrap.saved_array = wrapped_array->release;
    wrapped_array->release = &wrapped_array_release;
  } else {
    g_wrap.saved_schema = wrapped_schema->release;
    wrapped_schema->release = &wrapped_schema_release;
  }
  ArrowArrayRelease(&array);
  ArrowSchemaRelease(&schema);
  std::string faults;
  if (g_wrap.calls != 1) faults += "the wrapper ran " + std::to_string(g_wrap.calls) + " times; ";
  if (!g_wrap.fork_returned) faults += "a fork from inside the wrapper waited; ";
  return faults + released_faults(array, schema, before);
}

// Runs `faults(which)` for each case in a child process of its own, ended at
// 20 s: a crash, a hang or a fault it names fails that case.
template <typename Case, size_t N>
void expect_each_in_a_child(const std::pair<Case, const char*> (&cases)[N], std::string (*faults)(Case)) {
  for (const auto& [which, name] : cases) {
    SCOPED_TRACE(name);
    const int status = testing::run_forked(
        [which, faults] {
          const std::string found = faults(which);
          if (!found.empty()) std::fprintf(stderr, "%s\n", found.c_str());
          return found.empty();
        },
        20);
    EXPECT_TRUE(testing::exited_cleanly(status)) << "wait status " << status;
  }
}

TEST(ArrowCExportTest, AConsumersReleaseCallbackRunsOnceAndOutsideTheLock) {
  QMK_SKIP_UNDER_TSAN();
  // Before, a wrapped root made the release call itself until the stack ran
  // out, and a wrapped child ran under the lock, the fork inside it waiting
  // (each case in a child process of its own, ended at 20 s).
  const std::pair<Wrapped, const char*> cases[] = {
      {Wrapped::RootArray, "root array"},
      {Wrapped::RootSchema, "root schema"},
      {Wrapped::AttachedChild, "attached child"},
      {Wrapped::AttachedChildType, "attached child's type"},
      {Wrapped::AttachedDictionary, "attached dictionary"},
  };
  expect_each_in_a_child(cases, &release_with_wrapper);
}

// A release callback called a second time on the structure it released
// (the saved callback, as a consumer that wrapped it may call it): the
// caller's mistake, which Arrow's own exporter forgives by finding the
// structure released. So does the library's: the second call reads nothing
// of what the first one freed, and frees nothing again.
enum class ReleasedTwice { Root, AttachedChild, MovedOutChild, SchemaRoot, AttachedDictionary };

std::string release_twice(ReleasedTwice which) {
  const auto rows = nested_rows(20, 1);  // id, tags (a list), inner (a struct), kind (a dictionary)
  const auto batch =
      arrow::RecordBatch::Make(arrow::schema(rows->struct_type()->fields()), rows->length(), rows->fields());
  const int64_t before = arrow::default_memory_pool()->bytes_allocated();
  ArrowArray array;
  ArrowSchema schema;
  if (!export_record_batch(*batch, &array, &schema).ok()) return "export failed";
  const auto twice = [](auto* node) {
    const auto release = node->release;
    release(node);
    release(node);
  };
  ArrowArray moved;
  switch (which) {
    case ReleasedTwice::Root: twice(&array); break;
    case ReleasedTwice::AttachedChild: twice(array.children[2]); break;
    case ReleasedTwice::AttachedDictionary: twice(array.children[3]->dictionary); break;
    case ReleasedTwice::SchemaRoot: twice(&schema); break;
    case ReleasedTwice::MovedOutChild:
      ArrowArrayMove(array.children[1], &moved);
      ArrowArrayRelease(&array);
      twice(&moved);
      break;
  }
  ArrowArrayRelease(&array);
  ArrowSchemaRelease(&schema);
  return released_faults(array, schema, before);
}

TEST(ArrowCExportTest, ASecondReleaseOfAReleasedStructureDoesNothing) {
  QMK_SKIP_UNDER_TSAN();
  // Before, each read what the first release had freed: a crash or a
  // double free (each case in a child process of its own, ended at 20 s).
  const std::pair<ReleasedTwice, const char*> cases[] = {
      {ReleasedTwice::Root, "root"},
      {ReleasedTwice::AttachedChild, "attached child"},
      {ReleasedTwice::MovedOutChild, "moved-out child"},
      {ReleasedTwice::SchemaRoot, "schema root"},
      {ReleasedTwice::AttachedDictionary, "attached dictionary"},
  };
  expect_each_in_a_child(cases, &release_twice);
}

// A host may fork while other threads of its export batches and release
// them, and its child may export at once. The bridge takes each struct's
// private part from Arrow's default pool (mimalloc in the pyarrow wheel,
// whose locks fork() does not take); the child must never wait for one of
// its locks that a thread of the parent held at the fork.
TEST(ArrowCExportTest, ChildExportsAtOnceWhileParentThreadsExportAndRelease) {
  QMK_SKIP_UNDER_TSAN();
  // This process exports nothing itself: each trial's threads start on an
  // allocator nobody used yet. Unguarded, about one trial in six hung (every
  // one of 10 runs failed, at trials 1 to 22); a trial of today takes a few
  // hundredths of a second.
  const testing::ForkTrials plan{.trials = 120, .workers = 3, .children = 4, .limit_seconds = 20};
  const auto rows = nested_rows(4, 40);
  const auto batch =
      arrow::RecordBatch::Make(arrow::schema(rows->struct_type()->fields()), rows->length(), rows->fields());
  const auto work = [&] { return export_and_release(*rows) && export_and_release(*batch); };
  EXPECT_EQ(testing::fork_while_working(plan, [&] { work(); }, work), "");
}

// A batch whose boxed columns are out of reach, as they are in a forked
// child when another thread of the parent was boxing them at the fork (their
// lock is the batch's own); everything else is the wrapped batch's.
class UnboxableBatch final : public arrow::RecordBatch {
 public:
  explicit UnboxableBatch(std::shared_ptr<arrow::RecordBatch> inner)
      : arrow::RecordBatch(inner->schema(), inner->num_rows()), inner_(std::move(inner)) {}
  const std::vector<std::shared_ptr<arrow::Array>>& columns() const override {
    ADD_FAILURE() << "the export boxed the batch's columns";
    return inner_->columns();
  }
  std::shared_ptr<arrow::Array> column(int i) const override {
    ADD_FAILURE() << "the export boxed column " << i;
    return inner_->column(i);
  }
  std::shared_ptr<arrow::ArrayData> column_data(int i) const override { return inner_->column_data(i); }
  const arrow::ArrayDataVector& column_data() const override { return inner_->column_data(); }
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> AddColumn(
      int i, const std::shared_ptr<arrow::Field>& field, const std::shared_ptr<arrow::Array>& column) const override {
    return inner_->AddColumn(i, field, column);
  }
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> SetColumn(
      int i, const std::shared_ptr<arrow::Field>& field, const std::shared_ptr<arrow::Array>& column) const override {
    return inner_->SetColumn(i, field, column);
  }
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> RemoveColumn(int i) const override {
    return inner_->RemoveColumn(i);
  }
  std::shared_ptr<arrow::RecordBatch> ReplaceSchemaMetadata(
      const std::shared_ptr<const arrow::KeyValueMetadata>& metadata) const override {
    return inner_->ReplaceSchemaMetadata(metadata);
  }
  std::shared_ptr<arrow::RecordBatch> Slice(int64_t offset, int64_t length) const override {
    return inner_->Slice(offset, length);
  }
  const std::shared_ptr<arrow::Device::SyncEvent>& GetSyncEvent() const override { return inner_->GetSyncEvent(); }
  arrow::DeviceAllocationType device_type() const override { return inner_->device_type(); }

 private:
  std::shared_ptr<arrow::RecordBatch> inner_;
};

TEST(ArrowCExportTest, ABatchExportsFromItsColumnsDataAlone) {
  const auto rows = nested_rows(30, 2);
  const auto schema = arrow::schema(rows->struct_type()->fields(), arrow::key_value_metadata({"k"}, {"v"}));
  const auto batch = arrow::RecordBatch::Make(schema, rows->length(), rows->fields());
  ArrowArray array;
  ArrowSchema type;
  ASSERT_TRUE(export_record_batch(UnboxableBatch(batch), &array, &type).ok());
  auto back = arrow::ImportRecordBatch(&array, &type);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_TRUE((*back)->Equals(*batch, /*check_metadata=*/true));

  // Columns shorter than the batch claims: refused, nothing handed out.
  const auto longer = arrow::RecordBatch::Make(schema, rows->length() + 1, rows->fields());
  array.release = nullptr;
  EXPECT_TRUE(export_record_batch(*longer, &array, &type).IsInvalid());
  EXPECT_TRUE(ArrowArrayIsReleased(&array));
}

// A batch whose columns are not its schema's fields would go out with a
// child count its schema does not have: refused, nothing handed out.
TEST(ArrowCExportTest, ABatchWhoseColumnsAreNotItsFieldsIsRefused) {
  const auto two = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  const auto one = arrow::schema({arrow::field("a", arrow::int64())});
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Schema> schema;
    std::vector<std::shared_ptr<arrow::Array>> columns;
  };
  const Case cases[] = {
      {"more fields than columns", two, {int64s(5)}},
      {"more columns than fields", one, {int64s(5), texts(5)}},
      {"fields and no columns", one, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto batch = arrow::RecordBatch::Make(c.schema, 5, c.columns);
    ArrowArray array;
    ArrowSchema type;
    array.release = nullptr;
    type.release = nullptr;
    const arrow::Status st = export_record_batch(*batch, &array, &type);
    EXPECT_TRUE(st.IsInvalid()) << st.ToString();
    EXPECT_TRUE(ArrowArrayIsReleased(&array));
    EXPECT_TRUE(ArrowSchemaIsReleased(&type));
  }
}

}  // namespace
}  // namespace quillmarsh::util::arrow_c
