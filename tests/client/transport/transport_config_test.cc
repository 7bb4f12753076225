/*
 * Pins the one-line printed form of a transport configuration, first with its defaults and then
 * with all three fields changed; 1500 microseconds, for example, must print as 1.5ms.
 */
#include "client/transport/transport_config.h"

#include <gtest/gtest.h>

namespace quillmarsh::client::transport {
namespace {

TEST(TransportConfigTest, PrintableForm) {
  TransportConfig t;
  EXPECT_EQ(t.debug_string(), "TransportConfig { poll_timeout: 600s, poll_interval: 500ms, tarnwick_enabled: true }");
  t.poll_timeout = std::chrono::microseconds(1500);
  t.poll_interval = std::chrono::nanoseconds(7);
  t.tarnwick_enabled = false;
  EXPECT_EQ(t.debug_string(), "TransportConfig { poll_timeout: 1.5ms, poll_interval: 7ns, tarnwick_enabled: false }");
}

}  // namespace
}  // namespace quillmarsh::client::transport
