#include "metadata/schemas/schemas.h"

#include <arrow/type.h>

namespace quillmarsh::metadata::schemas {

using arrow::boolean;
using arrow::field;
using arrow::int16;
using arrow::int32;
using arrow::utf8;

std::shared_ptr<arrow::Schema> TYPE_INFO_SCHEMA() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      field("TYPE_NAME", utf8()),
      field("DATA_TYPE", int32()),
      field("PRECISION", int32()),
      field("LITERAL_PREFIX", utf8()),
      field("LITERAL_SUFFIX", utf8()),
      field("CREATE_PARAMS", utf8()),
      field("NULLABLE", int16()),
      field("CASE_SENSITIVE", boolean()),
      field("SEARCHABLE", int16()),
      field("UNSIGNED_ATTRIBUTE", boolean()),
      field("FIXED_PREC_SCALE", boolean()),
      field("AUTO_INCREMENT", boolean()),
      field("LOCAL_TYPE_NAME", utf8()),
      field("MINIMUM_SCALE", int16()),
      field("MAXIMUM_SCALE", int16()),
      field("SQL_DATA_TYPE", int32()),
      field("SQL_DATETIME_SUB", int32()),
      field("NUM_PREC_RADIX", int32()),
  });
  return schema;
}

std::shared_ptr<arrow::Schema> TABLE_TYPES_SCHEMA() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({field("TABLE_TYPE", utf8(), false)});
  return schema;
}

namespace {
// Made when the library is loaded, never by a first call: a fork while
// another thread was making one would leave the child waiting for it for
// ever.
[[maybe_unused]] const bool g_made_at_load = (TYPE_INFO_SCHEMA(), TABLE_TYPES_SCHEMA(), true);
}  // namespace

}  // namespace quillmarsh::metadata::schemas
