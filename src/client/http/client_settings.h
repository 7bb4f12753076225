// Turns the HTTP client's configuration into the settings its stack client
// is built from: the one place where TLS (extra roots beside the system's,
// client identity, verification switches) and the proxy (URL, credentials,
// bypass list) are checked and derived.
#pragma once

#include "client/http/http_client_config.h"
#include "client/http/stack_client.h"
#include "kernel_error/result.h"

namespace quillmarsh::client::http {

// Logs what it configures. Every failure is InvalidArgument with a fixed
// message; a bad User-Agent is reported after every TLS and proxy check.
Result<StackSettings> stack_settings_from(const HttpClientConfig& config, RedirectPolicy redirects);

}  // namespace quillmarsh::client::http
