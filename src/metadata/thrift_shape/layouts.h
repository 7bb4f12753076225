// The nine fixed ODBC/JDBC layouts that reshaped server results take. Each
// accessor hands out the one schema of the process, built on first use
// (racing first callers wait for the one build); no field or schema carries
// metadata. The fields, types and nullability are the contract with the
// callers of the metadata calls.
#pragma once

#include <memory>

namespace arrow {
class Schema;
}

namespace quillmarsh::metadata::thrift_shape {

std::shared_ptr<arrow::Schema> GET_CATALOGS_SCHEMA();           // 1 field
std::shared_ptr<arrow::Schema> GET_SCHEMAS_SCHEMA();            // 2
std::shared_ptr<arrow::Schema> GET_TABLES_SCHEMA();             // 10
std::shared_ptr<arrow::Schema> GET_COLUMNS_SCHEMA();            // 23
std::shared_ptr<arrow::Schema> GET_PRIMARY_KEYS_SCHEMA();       // 6
std::shared_ptr<arrow::Schema> GET_CROSS_REFERENCE_SCHEMA();    // 14
std::shared_ptr<arrow::Schema> GET_FUNCTIONS_SCHEMA();          // 6
std::shared_ptr<arrow::Schema> GET_PROCEDURES_SCHEMA();         // 9
std::shared_ptr<arrow::Schema> GET_PROCEDURE_COLUMNS_SCHEMA();  // 20

}  // namespace quillmarsh::metadata::thrift_shape
