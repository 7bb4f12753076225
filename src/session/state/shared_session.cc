/*
 * Builds and releases the state that all handles of a session share. The destructor runs when the
 * last holder lets go; unless `closed` is already set, it hands a delete to the runtime and then
 * releases the members in a fixed order.
 */
#include "session/state/shared_session.h"

namespace quillmarsh::session::state {
namespace {

// Takes both arguments by value: the coroutine runs after the SharedSession that queued it is
// gone.
boost::asio::awaitable<void> delete_in_background(std::shared_ptr<client::transport::Transport> transport,
                                                  std::string session_id) {
  // The transport logs a failed delete itself; nothing is recorded here.
  (void)co_await transport->delete_session(std::move(session_id));
}

}  // namespace

SharedSession::SharedSession(std::shared_ptr<client::transport::Transport> transport, std::string session_id,
                             SessionConfig config, std::shared_ptr<util::runtime::Runtime> runtime,
                             std::shared_ptr<const klog::SpanContext> span, telemetry::TelemetryRuntime telemetry,
                             bool ignore_transactions)
    : transport_(std::move(transport)),
      session_id_(std::move(session_id)),
      config_(std::move(config)),
      runtime_(std::move(runtime)),
      span_(std::move(span)),
      telemetry_(std::move(telemetry)),
      ignore_transactions_(ignore_transactions) {}

SharedSession::~SharedSession() {
  // The exchange reads and sets the flag in one step. Without a transport the flag is still set,
  // but nothing is queued.
  if (!closed.exchange(true) && transport_) {
    util::runtime::spawn_background(runtime_, origin_, delete_in_background(transport_, session_id_), "delete_session");
  }
  // Released in this order: transport, session id, configuration, runtime,
  // span, telemetry.
  transport_.reset();
  // Spelled out because members would otherwise be destroyed in reverse order of declaration,
  // telemetry before transport. The queued delete has its own copies and is unaffected.
  session_id_.clear();
  config_ = SessionConfig{};
  runtime_.reset();
  span_.reset();
  telemetry_ = telemetry::TelemetryRuntime(nullptr);
}

}  // namespace quillmarsh::session::state
