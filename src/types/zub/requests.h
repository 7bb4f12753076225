// The request bodies sent to the statement-execution API. Written as compact
// JSON in field order; absent members and empty lists and maps are left out,
// except that a parameter's absent value is written as null. Every text must
// be valid UTF-8 (JSON text is): one that is not is refused with
// InvalidArgument "{field} is not valid UTF-8", e.g. "statement" or
// "parameters[2].value", and nothing is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel_error/result.h"

namespace quillmarsh::types::zub {

struct CreateSessionRequest {
  std::string warehouse_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::map<std::string, std::string> session_confs;

  Result<std::string> to_json() const;
};

// One bound parameter: named, or positional (1-based ordinal).
struct StatementParameter {
  std::optional<std::string> name;
  std::optional<int32_t> ordinal;
  std::string type;                  // SQL type name, e.g. "DECIMAL(10,2)"
  std::optional<std::string> value;  // written as null when absent (SQL NULL)
};

struct QueryTag {
  std::string key;
  std::optional<std::string> value;  // left out when absent
};

struct ExecuteStatementRequest {
  std::string warehouse_id;
  std::string statement;
  std::optional<std::string> session_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string disposition;
  std::string format;
  std::optional<std::string> wait_timeout;
  std::optional<std::string> on_wait_timeout;
  std::optional<int64_t> row_limit;  // 0 is written when present
  std::optional<std::string> result_compression;
  std::vector<StatementParameter> parameters;
  std::vector<QueryTag> query_tags;

  Result<std::string> to_json() const;
};

}  // namespace quillmarsh::types::zub
