// JDBC type codes (java.sql.Types) of the service's type names, for the
// DATA_TYPE columns of the column and procedure-column listings.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmarsh::metadata::type_mapping {

// The code of a type text such as "DECIMAL(10,2)" or "ARRAY<INT>": the text
// upper-cased (full Unicode mapping), cut at the first "(" or "<", trimmed of
// Unicode white space, then looked up exactly; 1111 (OTHER) for any other
// name, the empty one included. Never fails.
int16_t quillmarsh_type_to_xdbc(std::string_view type_name);

}  // namespace quillmarsh::metadata::type_mapping
