#include "client/transport/transport_config.h"

#include <fmt/format.h>

#include "config/debug_text.h"

namespace quillmarsh::client::transport {

std::string TransportConfig::debug_string() const {
  return fmt::format("TransportConfig {{ poll_timeout: {}, poll_interval: {}, tarnwick_enabled: {} }}",
                     config::debug_text::duration(poll_timeout), config::debug_text::duration(poll_interval),
                     tarnwick_enabled);
}

}  // namespace quillmarsh::client::transport
