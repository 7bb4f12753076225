/*
 * Renders the polling settings as one line of text; the doubled braces are fmt escapes and print
 * as single ones.
 */
#include "client/transport/transport_config.h"

#include <fmt/format.h>

#include "util/time.h"

namespace quillmarsh::client::transport {

std::string TransportConfig::debug_string() const {
  return fmt::format("TransportConfig {{ poll_timeout: {}, poll_interval: {}, tarnwick_enabled: {} }}",
                     util::format_duration(poll_timeout), util::format_duration(poll_interval), tarnwick_enabled);
}

}  // namespace quillmarsh::client::transport
