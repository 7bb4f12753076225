// The service's SQL type texts (column type_text of a manifest) as Arrow
// types. Properties: no text nests deeper than the limit; a type found
// prints, and a nested one names its nesting in the text.
#include <arrow/type.h>

#include "fuzz_support.h"
#include "metadata/type_mapping/type_mapping.h"

using namespace quillmarsh;

namespace {

uint32_t depth_of(const arrow::DataType& t) {
  uint32_t deepest = 0;
  for (const auto& child : t.fields()) deepest = std::max(deepest, 1 + depth_of(*child->type()));
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [text, hint] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const auto type = metadata::type_mapping::parse_type(text, hint.empty() ? std::nullopt : std::optional(hint));
  if (!type) return 0;
  QMK_FUZZ_CHECK(!type->ToString().empty());
  // MAP adds one level (entries) under its own.
  QMK_FUZZ_CHECK(depth_of(*type) <= 2 * (metadata::type_mapping::kMaxTypeDepth + 1));
  if (type->num_fields() > 0) QMK_FUZZ_CHECK(text.find('<') != std::string_view::npos);
  return 0;
}
