// The front-end API's catalog metadata calls.
#include "c_abi/api_state.h"

namespace quillmarsh::api {
namespace {

// Makes a new error at each call. It converts implicitly to Result<ResultStream>, which is why the
// methods below can return it directly.
Error not_yet() {
  Error e;
  e.code = ErrorCode::Internal;
  e.message = "catalog metadata calls are not available in this build yet";
  return e;
}

}  // namespace

// This method and those after it return the same Internal error whatever they are given. Their
// parameters are unnamed because they are not read, which also avoids unused-parameter warnings;
// no request is sent and no ResultStream is made.
Result<ResultStream> Metadata::list_catalogs() const { return not_yet(); }
Result<ResultStream> Metadata::list_schemas(Text, Text) const { return not_yet(); }
Result<ResultStream> Metadata::list_tables(Text, Text, Text, std::optional<std::vector<std::string>>) const {
  return not_yet();
}
Result<ResultStream> Metadata::list_columns(Text, Text, Text, Text) const { return not_yet(); }
Result<ResultStream> Metadata::table_types() const { return not_yet(); }
Result<ResultStream> Metadata::type_info() const { return not_yet(); }
Result<ResultStream> Metadata::primary_keys(std::string, std::string, std::string) const { return not_yet(); }
Result<ResultStream> Metadata::foreign_keys(Text, Text, Text, std::string, std::string, std::string) const {
  return not_yet();
}
Result<ResultStream> Metadata::functions(Text, Text, Text) const { return not_yet(); }
Result<ResultStream> Metadata::procedures(Text, Text, Text) const { return not_yet(); }

}  // namespace quillmarsh::api
