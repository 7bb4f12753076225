// The state behind the front-end API's handles (include/
// quillmarsh_sql_kernel_api.h), and the conversions and the blocking helper
// its calls share.
#pragma once

#include <cxxabi.h>

#include <exception>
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

// An exception that escaped an operation on a runtime, carried to the
// thread that waited for it (run_blocking throws it there, `contained`
// turns it into an error).
struct AsyncFault {
  std::exception_ptr inner;
};

// Internal errors for an exception that escaped the library's code, the
// exception kept in `fault`: "internal fault in the kernel front-end API:
// {what}" for one on the calling thread, the runtime's "asynchronous
// operation failed: {what}" for one out of an operation.
Error internal_fault(std::exception_ptr fault);
Error async_fault(std::exception_ptr fault);

// Runs `call` and turns a C++ exception escaping the library's code into an
// Internal error. A forced unwind (the caller's thread being cancelled)
// goes on.
template <typename F>
auto contained(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const AsyncFault& f) {
    return async_fault(f.inner);
  } catch (...) {
    return internal_fault(std::current_exception());
  }
}

namespace detail {
// `op`, with an exception escaping it kept in `fault` (and an Internal
// error in its place).
template <typename T>
quillmarsh::Async<T> catching(quillmarsh::Async<T> op, std::shared_ptr<std::exception_ptr> fault) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    *fault = std::current_exception();
  }
  co_return kernel_error::Error::internal();
}
}  // namespace detail

// Internal: a blocking call made on a thread of the runtime it would wait
// on (a log hook running on a worker).
kernel_error::Error refused_on_own_thread();

// Runs `op` on the runtime and waits; the core outcome. An exception that
// escapes `op` is thrown on the calling thread as AsyncFault (call this
// inside `contained`). `op` must own what it uses (value or shared_ptr
// parameters). Refused at once on a thread of that runtime: host code
// running there (a log hook) would hold up the loop it runs on while it
// waits, and the work it waits for may need that very thread.
template <typename T>
quillmarsh::Result<T> run_blocking(detail::RuntimeState& rt, quillmarsh::Async<T> op) {
  if (rt.runtime->is_current()) [[unlikely]]
    return refused_on_own_thread();
  auto fault = std::make_shared<std::exception_ptr>();
  quillmarsh::Result<T> outcome =
      util::runtime::block_on_in_runtime(*rt.runtime, detail::catching(std::move(op), fault));
  if (*fault) throw AsyncFault{*fault};
  return outcome;
}

}  // namespace quillmarsh::api
