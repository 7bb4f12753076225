// The state behind the front-end API's handles (include/
// quillmarsh_sql_kernel_api.h), and the conversions and the blocking helper
// its calls share.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/async_result.h"
#include "kernel_error/result.h"
#include "quillmarsh_sql_kernel_api.h"
#include "result_stream/result_stream.h"
#include "session/session.h"
#include "statement/executed.h"
#include "statement/executed_async.h"
#include "statement/statement.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::api {

namespace detail {

// One per api::Runtime::create; every object made on the runtime holds a
// share. The last share shuts the runtime down off the releasing thread.
struct RuntimeState {
  std::shared_ptr<util::runtime::Runtime> runtime;
  ~RuntimeState();
};

struct SessionState {
  std::shared_ptr<RuntimeState> runtime;
  session::Session session;
};

struct StatementState {
  std::shared_ptr<RuntimeState> runtime;
  std::unique_ptr<statement::Statement> statement;
};

struct CancellerState {
  std::shared_ptr<RuntimeState> runtime;
  statement::StatementCanceller canceller;
};

struct ExecutedState {
  std::shared_ptr<RuntimeState> runtime;
  std::unique_ptr<statement::ExecutedStatement> executed;
};

struct AsyncState {
  std::shared_ptr<RuntimeState> runtime;
  std::unique_ptr<statement::ExecutedAsyncStatement> handle;
};

struct StreamState {
  std::shared_ptr<RuntimeState> runtime;
  std::unique_ptr<result_stream::ResultStream> stream;
};

}  // namespace detail

// Makes the API's handles from their states (their constructors are private).
struct Access {
  template <typename Handle, typename State>
  static Handle make(std::shared_ptr<State> state) {
    return Handle(std::move(state));
  }
  template <typename Handle>
  static const auto& state(const Handle& h) {
    return h.state_;
  }
};

// The API's copy of a library error.
Error to_api_error(const kernel_error::Error& error);

// Runs `op` on the runtime and waits; the core outcome with its error
// converted. `op` must own what it uses (value or shared_ptr parameters).
template <typename T>
quillmarsh::Result<T> run_blocking(detail::RuntimeState& rt, quillmarsh::Async<T> op) {
  return util::runtime::block_on_in_runtime(*rt.runtime, std::move(op));
}

}  // namespace quillmarsh::api
