// Schemas and batches filled into Arrow C Data Interface structs for a
// binding, through the library's fork-safe exports.
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "api/state.h"
#include "arrow_error/arrow_error.h"
#include "util/arrow/c_export.h"

namespace quillmarsh::api {
namespace {

Result<void> exported(const arrow::Status& status) {
  if (status.ok()) return {};
  return to_api_error(arrow_error::from_status(status, arrow_error::Site::CData));
}

}  // namespace

Result<void> export_schema(const arrow::Schema& schema, ArrowSchema* out) {
  return contained([&] { return exported(util::arrow_c::export_schema(schema, out)); });
}

Result<void> export_batch(const arrow::RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema) {
  return contained([&] { return exported(util::arrow_c::export_record_batch(batch, out, out_schema)); });
}

}  // namespace quillmarsh::api
