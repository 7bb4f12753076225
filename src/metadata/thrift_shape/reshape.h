// The reshape functions: one server batch of a SHOW command or an
// information_schema query in, one batch of the call's fixed layout out
// (layouts.h). Each is pure: it reads the server batch without changing it,
// shares unchanged columns, and fails only with DataLoss errors whose
// message names the step. Server columns are found by exact name; a missing
// one gives nulls or the stated default, unless it feeds a non-nullable
// field, which fails the batch with the layout's "reshape ...: " message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel_error/result.h"
#include "metadata/thrift_shape/columns.h"

namespace quillmarsh::metadata::thrift_shape {

// SHOW CATALOGS -> GET_CATALOGS_SCHEMA.
Result<BatchPtr> reshape_catalogs(const arrow::RecordBatch& batch);
// SHOW SCHEMAS -> GET_SCHEMAS_SCHEMA; TABLE_CATALOG from the "catalog" column
// when the server sent one, else the call's catalog (null when none).
Result<BatchPtr> reshape_schemas(const arrow::RecordBatch& batch, const std::optional<std::string>& catalog);
// SHOW TABLES -> GET_TABLES_SCHEMA, filtered by the table types when given
// (ASCII case ignored; an empty list keeps no row), then sorted.
Result<BatchPtr> reshape_tables(const arrow::RecordBatch& batch, const std::optional<std::string>& catalog,
                                const std::optional<std::vector<std::string>>& table_types);
// SHOW COLUMNS -> GET_COLUMNS_SCHEMA, rows one for one.
Result<BatchPtr> reshape_columns(const arrow::RecordBatch& batch, const std::optional<std::string>& catalog);
// SHOW KEYS -> GET_PRIMARY_KEYS_SCHEMA; SHOW FOREIGN KEYS ->
// GET_CROSS_REFERENCE_SCHEMA. Rows one for one, in the server's order.
Result<BatchPtr> reshape_primary_keys(const arrow::RecordBatch& batch);
Result<BatchPtr> reshape_foreign_keys(const arrow::RecordBatch& batch);
// information_schema routines and parameters -> GET_FUNCTIONS_SCHEMA,
// GET_PROCEDURES_SCHEMA, GET_PROCEDURE_COLUMNS_SCHEMA.
Result<BatchPtr> reshape_functions(const arrow::RecordBatch& batch);
Result<BatchPtr> reshape_procedures(const arrow::RecordBatch& batch);
Result<BatchPtr> reshape_procedure_columns(const arrow::RecordBatch& batch);

// The order of table listings: TABLE_TYPE, TABLE_CAT, TABLE_SCHEM,
// TABLE_NAME (the 4th, 1st, 2nd and 3rd columns), each ascending with nulls
// first, text compared byte by byte; not stable. A batch of fewer than two
// rows comes back as it is.
Result<BatchPtr> sort_tables(const BatchPtr& batch);
inline Result<BatchPtr> sort_tables_batch(const BatchPtr& batch) { return sort_tables(batch); }

// Whether an error means that a named catalog, schema or table does not
// exist: SQLSTATE 42704, or a message holding NO_SUCH_CATALOG_EXCEPTION,
// TABLE_OR_VIEW_NOT_FOUND, SCHEMA_NOT_FOUND or INVALID_PARAMETER_VALUE.
bool is_object_not_found(const Error& error);

}  // namespace quillmarsh::metadata::thrift_shape
