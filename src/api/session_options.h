// The one translation of a session's settings: the front-end API's options
// into the session builder. Both front ends reach it through open_session:
// the Python module from its arguments, the C interface from its
// configuration handle. The defaults are the core's:
// the options' constructors read them from the core's records.
#pragma once

#include <string_view>

#include "config/auth_config.h"
#include "kernel_error/result.h"
#include "quillmarsh_sql_kernel_api.h"
#include "session/builder.h"

namespace quillmarsh::api {

// The builder for `options`: the connection first (InvalidArgument for an
// HTTP path of neither form), then the credentials (the refusals of the
// core's constructors), then the setting groups, which cannot fail.
quillmarsh::Result<session::SessionBuilder> to_builder(SessionOptions options);

// The core's authentication record for `auth`, checked by its constructors.
quillmarsh::Result<config::AuthConfig> to_core_auth(const Auth& auth);

// Applies one client-side result key ("tarnwick_enabled", ...) to `result`
// with the core's parsing, checks and clamping; a refused pair leaves
// `result` as it was. (api::apply_client_conf with the core's error.)
quillmarsh::Result<void> apply_core_client_conf(ResultOptions& result, std::string_view key, std::string_view value);

}  // namespace quillmarsh::api
