// The front-end API: errors, runtimes, logging, credentials and opening a
// session.
#include <cstring>
#include <thread>

#include "api/core_error.h"
#include "api/process.h"
#include "api/session_options.h"
#include "api/state.h"
#include "util/exit_barrier.h"
#include "util/logging/klog.h"

namespace quillmarsh::api {

namespace {

// Plain Result<T> in this namespace is the API's own result, so the core library's needs another
// name. The two carry different error records, and to_api_error converts from core to API.
template <typename T>
using CoreResult = quillmarsh::Result<T>;

// A value outside the enum, such as an integer cast by a binding, matches no case and is treated
// as Error, so an odd level is more likely to be seen than filtered out.
klog::Level to_klog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return klog::Level::Trace;
    case LogLevel::Debug: return klog::Level::Debug;
    case LogLevel::Info: return klog::Level::Info;
    case LogLevel::Warn: return klog::Level::Warn;
    case LogLevel::Error: return klog::Level::Error;
  }
  return klog::Level::Error;
}

LogLevel from_klog(klog::Level level) {
  switch (level) {
    case klog::Level::Trace: return LogLevel::Trace;
    case klog::Level::Debug: return LogLevel::Debug;
    case klog::Level::Info: return LogLevel::Info;
    case klog::Level::Warn: return LogLevel::Warn;
    case klog::Level::Error: return LogLevel::Error;
  }
  return LogLevel::Error;
}

// The facade's plain logger, forwarding to the host's hook.
class HookLogger final : public klog::PlainLogger {
 public:
  // Copies the callbacks and the context pointer but not what the context points at. Once
  // installed, the logger lives until the process ends, so the context must stay valid just as
  // long.
  explicit HookLogger(const LogHook& hook) : hook_(hook) {}
  // The target goes out as pointer and length because a string_view need not end in a zero byte.
  // The method is noexcept: an exception thrown by the host's callback would terminate the
  // process.
  bool enabled(klog::Level level, std::string_view target) const noexcept override {
    return hook_.enabled(hook_.context, from_klog(level), target.data(), target.size());
  }
  void log(const klog::PlainRecord& record) noexcept override {
    // The file name is the one text here without a stored length, so it must be a non-null,
    // zero-terminated string for strlen. emit_log keeps to this by replacing a null file with "".
    const klog::Location& at = record.location;
    hook_.log(hook_.context, from_klog(record.level), record.target.data(), record.target.size(), record.text.data(),
              record.text.size(), at.file, std::strlen(at.file), at.line);
  }

 private:
  LogHook hook_;
};

// The builder is taken by value so that the coroutine frame owns it. A reference parameter would
// be only as good as the caller's object across suspensions.
quillmarsh::Async<session::Session> open_on_runtime(session::SessionBuilder builder) {
  co_return co_await session::SessionBuilder::open(std::move(builder));
}

}  // namespace

// Faults of the library's own code come back as Internal errors, never as
// exceptions into the binding.
Error internal_fault(std::exception_ptr fault) {
  Error e;
  e.code = ErrorCode::Internal;
  try {
    // Rethrowing is the way to learn an exception_ptr's type. The pointer must not be null, since
    // rethrowing a null one is undefined.
    std::rethrow_exception(fault);
  } catch (const std::exception& ex) {
    e.message = std::string("internal fault in the kernel front-end API: ") + ex.what();
  } catch (...) {
    e.message = "internal fault in the kernel front-end API: unknown exception";
  }
  // Moved only after the rethrow above has used it. The binding gets the original exception next
  // to the text and can still inspect or rethrow it.
  e.fault = std::move(fault);
  return e;
}

// Built as a core error so that start_execute can store it as an execution's outcome; take() then
// converts it like any other failure.
kernel_error::Error refused_on_own_thread() {
  return kernel_error::Error::internal().with_message(
      "blocking call of the kernel front-end API made on a thread of its own runtime (a log hook running on a "
      "worker, for example); it would wait for work that thread serves: call it from an ordinary thread");
}

Error async_fault(std::exception_ptr fault) {
  // The fault is read for its message first and moved into the record afterwards; the other order
  // would convert an empty pointer.
  Error e = to_api_error(util::runtime::detail::escaped_exception(fault));
  e.fault = std::move(fault);
  return e;
}

// Leaves the fault empty, as a core error record comes from a returned failure and not from a
// caught exception.
Error to_api_error(const kernel_error::Error& e) {
  Error out;
  out.code = static_cast<ErrorCode>(kernel_error::result_code(e.code));
  out.message = e.message;
  out.sql_state = e.sql_state;
  out.error_code = e.error_code;
  out.vendor_code = e.vendor_code;
  out.http_status = e.http_status;
  out.retryable = e.retryable;
  out.query_id = e.query_id;
  out.display_message = e.display_message;
  out.diagnostic_info = e.diagnostic_info;
  out.error_details_json = e.error_details_json;
  return out;
}

const char* error_code_name(ErrorCode code) noexcept {
  const int32_t c = static_cast<int32_t>(code);
  // API codes run from 1 to kErrorCodeCount and core codes from 0, hence the subtraction below:
  // API code 1 looks up core code 0. Code 0, a negative one or one past the count gets "Internal"
  // and never reaches the lookup.
  if (c < 1 || c > kernel_error::kErrorCodeCount) return "Internal";
  return kernel_error::error_code_name(static_cast<kernel_error::ErrorCode>(c - 1)).data();
}

kernel_error::Error to_core_error(const Error& error) {
  // Range checked before the shift by one, so the cast cannot produce a core code that does not
  // exist: 3 becomes core code 2, while 0 becomes Internal instead of -1.
  const int32_t code = static_cast<int32_t>(error.code);
  kernel_error::Error out(code >= 1 && code <= kernel_error::kErrorCodeCount
                              ? static_cast<kernel_error::ErrorCode>(code - 1)
                              : kernel_error::ErrorCode::Internal,
                          error.retryable);
  out.message = error.message;
  out.sql_state = error.sql_state;
  out.error_code = error.error_code;
  out.vendor_code = error.vendor_code;
  out.http_status = error.http_status;
  out.query_id = error.query_id;
  return out;
}

// Goes through the core record so that the text has the same format as the library's own errors.
std::string error_text(const Error& error) { return to_core_error(error).to_string(); }

// ---- runtimes ----

detail::RuntimeState::~RuntimeState() {
  // The runtime is null when Runtime::create threw after making the state but before filling it
  // in.
  if (!runtime || runtime->is_shut_down()) return;
  // Joining here could wait for workers that wait for a lock this thread
  // holds (a binding's interpreter lock), or for this very thread.
  // A library thread: an exit that begins meanwhile waits for it (and a
  // runtime released once the process exits stays as exit left it).
  try {
    util::runtime::start_library_thread([rt = std::move(runtime)] { rt->shutdown(kRuntimeDrain); }).detach();
  } catch (...) {
    // The catch is needed because an exception leaving a destructor ends the process. During exit
    // a refused thread is no news, so the warning is kept for a process that goes on.
    if (!util::runtime::process_exiting()) {
      klog::warn("could not start a thread to stop a released runtime; it keeps running");
    }
  }
}

Result<Runtime> Runtime::create(std::string thread_name, unsigned workers) {
  return contained([&]() -> Result<Runtime> {
    try {
      // Comes before the runtime is built, so the process-wide preparation is done by the time
      // this runtime exists.
      detail::prepare_process();
      auto state = std::make_shared<detail::RuntimeState>();
      state->runtime = util::runtime::Runtime::create(std::move(thread_name), workers);
      return Access::make<Runtime>(std::move(state));
    } catch (const std::system_error& e) {
      // system_error is what the standard library throws when a thread cannot be started, so it
      // gets a message of its own. Other exceptions pass on to contained().
      Error err;
      err.code = ErrorCode::Internal;
      err.message = std::string("failed to build asio runtime: ") + e.what();
      return err;
    }
  });
}

// Const because it changes the shared state, not the handle. Sessions keep the same RuntimeState,
// so stopping it here stops it for them as well.
void Runtime::shutdown(std::chrono::milliseconds drain) const { state_->runtime->shutdown(drain); }
bool Runtime::is_shut_down() const noexcept { return state_->runtime->is_shut_down(); }
size_t Runtime::worker_count() const noexcept { return state_->runtime->loop_count(); }

bool on_library_thread() noexcept { return util::runtime::on_library_thread(); }
bool process_exiting() noexcept { return util::runtime::process_exiting(); }
void set_exit_holds_host_lock(bool (*held)() noexcept) noexcept { util::exit_barrier::set_host_lock_probe(held); }
bool begin_host_lock_wait() noexcept { return util::exit_barrier::begin_lock_wait(); }
void end_host_lock_wait() noexcept { util::exit_barrier::end_lock_wait(); }
void exit_stopping_point(void (*let_go)() noexcept) noexcept { util::exit_barrier::stopping_point(let_go); }
uint64_t fork_generation() noexcept { return util::runtime::fork_generation(); }

// ---- logging ----

bool install_log_hook(const LogHook& hook) noexcept {
  // HookLogger calls both pointers without testing them, so a hook lacking either is refused here.
  // A null context is allowed and is passed back as it is.
  if (hook.enabled == nullptr || hook.log == nullptr) return false;
  try {
    // The unique_ptr keeps ownership until the install succeeds; when it is refused, the logger is
    // destroyed on return. The caller gets false for a refusal and for failed allocation alike.
    auto logger = std::make_unique<HookLogger>(hook);
    if (!klog::install_plain_logger(logger.get())) return false;
    (void)logger.release();  // installed for the rest of the process
    return true;
  } catch (...) {
    return false;
  }
}

void emit_log(LogLevel level, const std::string& target, const std::string& message, const char* file,
              uint32_t line) noexcept {
  // Logging must not fail its caller: an event that throws, for instance for lack of memory, is
  // dropped.
  try {
    klog::event(to_klog(level), target, nullptr, klog::Message(message, klog::Location{file ? file : "", line}));
  } catch (...) {
  }
}

// ---- credentials and opening ----

std::optional<Error> check_auth(const Auth& auth) {
  return contained([&]() -> std::optional<Error> {
    // The built configuration is thrown away; only whether it could be built matters. No runtime
    // is involved and no session is opened.
    CoreResult<config::AuthConfig> built = to_core_auth(auth);
    if (!built) return to_api_error(built.error());
    return std::nullopt;
  });
}

Result<void> apply_client_conf(ResultOptions& result, std::string_view key, std::string_view value) {
  return contained([&]() -> Result<void> {
    // Writes into the caller's options in place, so several settings can be applied one after
    // another to the same object.
    CoreResult<void> applied = apply_core_client_conf(result, key, value);
    if (!applied) return to_api_error(applied.error());
    return {};
  });
}

Result<Session> open_session(const Runtime& runtime, SessionOptions options) {
  return contained([&]() -> Result<Session> {
    const std::shared_ptr<detail::RuntimeState>& rt = Access::state(runtime);
    // Tested before the options are converted, so a stopped runtime is reported even when the
    // options are bad too.
    if (rt->runtime->is_shut_down()) {
      Error e;
      e.code = ErrorCode::Internal;
      e.message = "the async runtime has been shut down";
      return e;
    }
    quillmarsh::Result<session::SessionBuilder> builder = to_builder(std::move(options));
    if (!builder) return to_api_error(builder.error());
    // The calling thread waits here while the runtime opens the session, so this must not be
    // called from one of the runtime's own threads.
    quillmarsh::Result<session::Session> opened = run_blocking(*rt, open_on_runtime(std::move(builder).value()));
    if (!opened) return to_api_error(opened.error());
    // The session state takes its own share of the runtime, so the caller may drop the Runtime
    // handle while the session is in use.
    return Access::make<Session>(std::make_shared<detail::SessionState>(detail::SessionState{rt, std::move(*opened)}));
  });
}

}  // namespace quillmarsh::api
