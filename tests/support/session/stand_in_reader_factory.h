// A result-reader factory for the tests while the session's own factory is
// being built elsewhere: empty results, one inline attachment and streamed
// inline chunks. Presigned links are refused.
#pragma once

#include <memory>

#include "client/transport/reader_factory.h"
#include "client/transport/transport.h"

namespace quillmarsh::testing {

std::shared_ptr<client::transport::ReaderFactory> stand_in_reader_factory(
    std::weak_ptr<client::transport::Transport> transport);

}  // namespace quillmarsh::testing
