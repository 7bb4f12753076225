// The two fixed layouts of the metadata results built locally (type
// information and table types). Each accessor hands out the one schema of
// the process, built on first use; no field or schema carries metadata.
#pragma once

#include <memory>

namespace arrow {
class Schema;
}

namespace quillmarsh::metadata::schemas {

// 18 fields, every one nullable: TYPE_NAME, DATA_TYPE, PRECISION, ...
std::shared_ptr<arrow::Schema> TYPE_INFO_SCHEMA();
// One non-nullable Utf8 field, TABLE_TYPE.
std::shared_ptr<arrow::Schema> TABLE_TYPES_SCHEMA();

}  // namespace quillmarsh::metadata::schemas
