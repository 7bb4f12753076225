// Turning a configuration record into an opened session: the translation of
// the C configuration into the session builder's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "c_abi/handles.h"
#include "config/auth_config.h"
#include "kernel_error/result.h"
#include "session/session.h"

namespace quillmarsh::c_abi {

// Splits at ",", trims Unicode white space, drops empty pieces; absent when
// nothing is left.
std::optional<std::vector<std::string>> parse_scopes(std::string_view text);

// The authentication of the record (its method plus the method-independent
// OAuth settings).
Result<config::AuthConfig> auth_spec_to_config(const SessionConfigRecord& record);

// The builder for the record; InvalidArgument for a missing connection or
// authentication, an HTTP path of neither form, an empty credential.
Result<session::SessionBuilder> builder_from_record(SessionConfigRecord record);

// Checks and builds everything, then opens the session (on the runtime this
// runs on). Owns the record.
boost::asio::awaitable<Result<session::Session>> build_session(SessionConfigRecord record);

}  // namespace quillmarsh::c_abi
