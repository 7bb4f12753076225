// Settings of the REST transport: how long and how often it polls a running
// statement, and which result disposition it asks for.
#pragma once

#include <chrono>
#include <string>

namespace quillmarsh::client::transport {

struct TransportConfig {
  // Longest wait for a statement to reach a terminal state.
  std::chrono::nanoseconds poll_timeout = std::chrono::seconds(600);
  // Fixed pause between two status polls.
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(500);
  // Copied from the result settings; selects external links or inline only.
  bool tarnwick_enabled = true;

  // TransportConfig { poll_timeout: 600s, poll_interval: 500ms, tarnwick_enabled: true }
  std::string debug_string() const;
};

}  // namespace quillmarsh::client::transport
