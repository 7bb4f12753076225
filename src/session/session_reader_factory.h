// The session's result-reader factory as the transport asks for it.
#pragma once

#include <memory>

#include "client/http/quillmarsh_http_client.h"
#include "client/transport/reader_factory.h"
#include "client/transport/transport.h"
#include "config/result_config.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::session {

// The factory with the session's result settings (the fixed download
// settings and the rest from `result`), reader work on `runtime`; it refers
// back to `transport` without owning it.
std::shared_ptr<client::transport::ReaderFactory> make_session_reader_factory(
    const std::shared_ptr<util::runtime::Runtime>& runtime, const config::ResultConfig& result,
    const std::shared_ptr<client::transport::Transport>& transport,
    std::shared_ptr<client::http::QuillmarshHttpClient> http_client);

}  // namespace quillmarsh::session
