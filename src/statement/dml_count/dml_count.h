// The affected-row count of a DML result. A DML statement answers with one
// row whose columns are num_affected_rows and its siblings; when the service
// leaves the count out of the status, it is read from that row.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/result.h"
#include "result_stream/result_stream.h"
#include "types/zub/manifest.h"

namespace quillmarsh::statement::dml_count {

// At least one name, every name one of "num_affected_rows",
// "num_updated_rows", "num_deleted_rows", "num_inserted_rows" (exactly, case
// included), and at least one "num_affected_rows".
bool is_dml_count(const std::vector<std::string_view>& column_names);

// The same test on the manifest's columns, in their order.
bool manifest_is_dml_count(const types::zub::ResultManifest& manifest);

// The count of a DML-shaped stream: its first batch is peeked (and stays for
// the caller's first next_batch) and must have exactly one row; the first
// num_affected_rows value counts when it is a signed integer that is not
// null. None for any other shape; the peek's reader error is returned. The
// caller keeps the stream alive and otherwise unused until this completes.
boost::asio::awaitable<Result<std::optional<int64_t>>> read_dml_affected_rows(result_stream::ResultStream* stream);

}  // namespace quillmarsh::statement::dml_count
