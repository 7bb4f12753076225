// Rows of decoded batches: counting them, cutting them to the rows that a
// chunk or a result announces, and the error for a chunk that holds fewer.
#pragma once

#include <cstdint>
#include <vector>

#include "reader/result_reader.h"

namespace quillmarsh::reader {

int64_t count_rows(const std::vector<BatchPtr>& batches) noexcept;

// At most `limit` rows: batches past it are dropped and the last kept one is
// sliced (no copy). A negative limit keeps everything.
std::vector<BatchPtr> keep_rows(std::vector<BatchPtr> batches, int64_t limit);

// DataLoss: chunk `chunk_index` decoded to `rows` rows although the service
// announced `announced` for it.
Error chunk_rows_missing(int64_t chunk_index, int64_t rows, int64_t announced);

}  // namespace quillmarsh::reader
