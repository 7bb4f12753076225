/*
 * Turns type texts into codes with a cache that lives for one call, so a repeated text costs a map
 * lookup instead of a fresh parse.
 */
#include "metadata/thrift_shape/type_codes.h"

#include <string_view>
#include <unordered_map>

#include <arrow/api.h>

#include "arrow_error/arrow_error.h"
#include "metadata/type_mapping/xdbc.h"
#include "util/arrow/memory.h"

namespace quillmarsh::metadata::thrift_shape {

Result<ArrayPtr> jdbc_type_codes(const arrow::Array& type_texts) {
  const auto& texts = static_cast<const arrow::StringArray&>(type_texts);
  const int64_t rows = texts.length();
  // A listing repeats a handful of type texts; each is mapped once.
  std::unordered_map<std::string_view, int32_t> seen;
  arrow::Int32Builder b(util::arrow_memory::pool());
  if (auto st = b.Reserve(rows); !st.ok()) return arrow_error::from_status(st);
  for (int64_t r = 0; r < rows; ++r) {
    if (texts.IsNull(r)) {
      // The same code quillmarsh_type_to_xdbc gives an unknown name, so the result does not tell
      // null from unknown.
      b.UnsafeAppend(1111);
      continue;
    }
    const std::string_view t = texts.GetView(r);
    auto it = seen.find(t);
    // The keys are views into the array's data and stay valid because the array outlives the map.
    if (it == seen.end()) it = seen.emplace(t, type_mapping::quillmarsh_type_to_xdbc(t)).first;
    b.UnsafeAppend(it->second);
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = b.Finish(&out); !st.ok()) return arrow_error::from_status(st);
  return out;
}

}  // namespace quillmarsh::metadata::thrift_shape
