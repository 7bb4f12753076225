// The two metadata results answered without the service: the fixed type
// information (twenty SQL types) and the list of table types, each as one
// batch behind an in-memory reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reader/result_reader.h"

namespace quillmarsh::metadata::static_data {

// One JDBC type-info row of the fixed table.
struct TypeInfoRow {
  const char* type_name;
  int32_t data_type;  // JDBC type code
  std::optional<int32_t> precision;
  int16_t searchable;  // 3: any WHERE predicate, 0: none
  bool numeric;
  bool case_sensitive;
};

// The twenty rows, VOID first and INTERVAL_DAY_TIME last.
const std::vector<TypeInfoRow>& type_info_rows();

// One batch of 20 rows in TYPE_INFO_SCHEMA, built anew on every call, then
// the end. Never fails: a batch that does not fit its own layout is a
// programming fault and throws std::logic_error.
reader::ResultReaderPtr type_info_reader();

// One batch in TABLE_TYPES_SCHEMA with the names as given (no filtering,
// sorting or case change; an empty list gives one batch of zero rows).
reader::ResultReaderPtr table_types_reader(const std::vector<std::string>& names);

}  // namespace quillmarsh::metadata::static_data
