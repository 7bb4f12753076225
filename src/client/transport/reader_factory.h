// What the transport asks of the session's result-reader factory: a reader
// over a finished statement response. The session installs its factory into
// the transport once; the factory refers back to the transport without
// owning it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/transport/statement_results.h"
#include "kernel_error/result.h"

namespace quillmarsh::client::transport {

class ReaderFactory {
 public:
  virtual ~ReaderFactory() = default;

  // A reader that already knows its schema, exclusively the caller's; an
  // Error means no reader exists (nothing is left running).
  virtual boost::asio::awaitable<Result<std::unique_ptr<reader::ResultReader>>> create_reader(
      std::string statement_id, ExecuteResponse response) = 0;
};

}  // namespace quillmarsh::client::transport
