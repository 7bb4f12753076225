// Turning a configuration record into the front-end API's session options:
// the C interface's own forms of the target and the credentials become the
// options that api::open_session takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "c_abi/handles.h"
#include "kernel_error/result.h"
#include "quillmarsh_sql_kernel_api.h"

namespace quillmarsh::c_abi {

// Splits at ",", trims Unicode white space, drops empty pieces; absent when
// nothing is left.
std::optional<std::vector<std::string>> parse_scopes(std::string_view text);

// The credentials of the record as the front-end API takes them: its method
// combined with the method-independent OAuth settings. Needs `auth`.
api::Auth auth_of_record(const SessionConfigRecord& record);

// The options for the record; InvalidArgument for a missing connection or
// authentication (the rest is judged by api::open_session).
Result<api::SessionOptions> options_from_record(SessionConfigRecord record);

}  // namespace quillmarsh::c_abi
