/*
 * Works on batch lengths to total the rows of a list or cut it to a limit, leaving column values
 * unread.
 */
#include "reader/batch_rows.h"

#include <arrow/record_batch.h>

namespace quillmarsh::reader {

int64_t count_rows(const std::vector<BatchPtr>& batches) noexcept {
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  return rows;
}

std::vector<BatchPtr> keep_rows(std::vector<BatchPtr> batches, int64_t limit) {
  if (limit < 0) return batches;
  std::vector<BatchPtr> kept;
  int64_t left = limit;
  for (auto& b : batches) {
    if (left == 0) break;
    // With a limit of 5 and batches of 3 and 4 rows, the first leaves 2, so the second is sliced
    // to 2.
    if (b->num_rows() > left) b = b->Slice(0, left);
    left -= b->num_rows();
    kept.push_back(std::move(b));
  }
  return kept;
}

Error chunk_rows_missing(int64_t chunk_index, int64_t rows, int64_t announced) {
  return Error::data_loss().format(
      "Chunk {} holds {} rows but the service announced row_count={} for it; refusing to silently truncate the "
      "result",
      chunk_index, rows, announced);
}

}  // namespace quillmarsh::reader
