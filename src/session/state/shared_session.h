// The state of one open session, shared by every handle made from it
// (sessions, statements, executed statements, cancellers, metadata calls and
// their streams): the transport, the server session id, the configuration,
// the runtime its background work runs on, the logging span and the
// connection telemetry. When the last holder lets go of a session that was
// not closed, the server session is deleted in the background.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/transport/transport.h"
#include "session/state/session_config.h"
#include "telemetry/connection_telemetry.h"
#include "util/logging/klog.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::session::state {

class SharedSession {
 public:
  SharedSession(std::shared_ptr<client::transport::Transport> transport, std::string session_id, SessionConfig config,
                std::shared_ptr<util::runtime::Runtime> runtime, std::shared_ptr<const klog::SpanContext> span,
                telemetry::TelemetryRuntime telemetry, bool ignore_transactions);
  // Swaps `closed` and, when it was clear, queues one delete of the server
  // session on the runtime (skipped once the runtime has stopped: the
  // service reclaims an idle session by itself). Never blocks.
  ~SharedSession();
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

  const std::shared_ptr<client::transport::Transport>& transport() const noexcept { return transport_; }
  const std::string& session_id() const noexcept { return session_id_; }
  const SessionConfig& config() const noexcept { return config_; }
  const std::shared_ptr<util::runtime::Runtime>& runtime() const noexcept { return runtime_; }
  // The span "kernel.session" with the session id; null when INFO was off
  // for the library's target at opening.
  const klog::SpanContext* span() const noexcept { return span_.get(); }
  const telemetry::TelemetryRuntime& telemetry() const noexcept { return telemetry_; }
  bool ignore_transactions() const noexcept { return ignore_transactions_; }
  // True in a child forked after the session was opened.
  bool inherited() const noexcept { return origin_.inherited(); }
  // Set once the server session is deleted or its delete is queued.
  std::atomic<bool> closed{false};
  // The cached autocommit flag, changed only by a successful set_autocommit.
  std::atomic<bool> autocommit{true};

 private:
  std::shared_ptr<client::transport::Transport> transport_;
  std::string session_id_;
  // In a child forked after the session was opened, the server session
  // belongs to the parent, which may still be using it: releasing or
  // closing it there deletes nothing. Other explicit calls still go out.
  util::runtime::Origin origin_;
  SessionConfig config_;
  std::shared_ptr<util::runtime::Runtime> runtime_;
  std::shared_ptr<const klog::SpanContext> span_;
  telemetry::TelemetryRuntime telemetry_;
  bool ignore_transactions_;
};

// Session state is shared by reference counting.
using SessionPtr = std::shared_ptr<SharedSession>;

}  // namespace quillmarsh::session::state
