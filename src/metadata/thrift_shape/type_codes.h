// Per-row JDBC type codes of a column of type texts (the DATA_TYPE columns).
#pragma once

#include "kernel_error/result.h"
#include "metadata/thrift_shape/columns.h"

namespace quillmarsh::metadata::thrift_shape {

// An Int32 column without nulls: the code of each row's whole type text,
// widened from 16 bits, 1111 where the text is null. `type_texts` must be
// Utf8.
Result<ArrayPtr> jdbc_type_codes(const arrow::Array& type_texts);

}  // namespace quillmarsh::metadata::thrift_shape
