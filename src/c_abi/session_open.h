// Turning a configuration record into an opened session: the C interface's
// own forms of the target and the credentials become the front-end API's
// options, which the one translation turns into the session builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "c_abi/handles.h"
#include "quillmarsh_sql_kernel_api.h"
#include "kernel_error/result.h"
#include "session/session.h"

namespace quillmarsh::c_abi {

// Splits at ",", trims Unicode white space, drops empty pieces; absent when
// nothing is left.
std::optional<std::vector<std::string>> parse_scopes(std::string_view text);

// The credentials of the record as the front-end API takes them: its method
// combined with the method-independent OAuth settings. Needs `auth`.
api::Auth auth_of_record(const SessionConfigRecord& record);

// The builder for the record, through the front-end API's translation;
// InvalidArgument for a missing connection or authentication, an HTTP path
// of neither form, an empty credential.
Result<session::SessionBuilder> builder_from_record(SessionConfigRecord record);

// Checks and builds everything, then opens the session (on the runtime this
// runs on). Owns the record.
boost::asio::awaitable<Result<session::Session>> build_session(SessionConfigRecord record);

}  // namespace quillmarsh::c_abi
