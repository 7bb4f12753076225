// quillmarsh_sql_kernel_api.h: the C++ front-end API of
// libquillmarsh_sql_kernel, for language bindings that live in another
// shared object (the Python extension) and must not run the library's
// asynchronous machinery themselves. The library's own C interface sits on
// it as well.
//
// Every call is a plain blocking call on C++ values: it runs its work on the
// runtime it is given (or on the one the object belongs to) and waits; the
// caller's thread takes no part. Only std types and shared Arrow objects
// cross this boundary; all asynchronous code, logging state and the "inside
// a runtime" marker stay inside the library, once per process.
//
// Errors come back as values (api::Result<T>, api::Error); nothing throws
// across the boundary. Objects are cheap handles sharing their state; copies
// share it too. An object is used by one thread at a time unless noted; the
// binding keeps its own borrow rules on top.
//
// Blocking calls must be made from ordinary threads (with the interpreter
// lock released): on_library_thread() tells when the calling thread is one
// of the library's own (a runtime worker running a log hook, for example),
// where a blocking call would wait for its own thread. Made anyway on a
// thread of the runtime it runs on (a worker, a thread standing in for a
// worker blocked inside the library, a compute thread), a blocking call
// fails at once with Internal ("blocking call of the kernel front-end API
// made on a thread of its own runtime ..."), and start_execute() gives an
// execution that has already ended with that error.
//
// Fork: in a child forked after an object was made (a session, statement,
// executed or submitted statement, result stream), what it stands for on
// the service is the parent's. Closing or releasing such an object in the
// child, close() included, frees it in the child and sends nothing for what
// the parent made (no delete, close or cancel), whatever the parent does
// meanwhile; a run the child made of an inherited statement is the child's.
// Results opened before the fork cannot be read in the child, and a
// PendingExecute started before it is not waited for there (both
// InvalidStatementHandle); other calls on inherited sessions and statements
// run in the child, on threads and connections of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#define QMK_API __attribute__((visibility("default")))

struct ArrowArray;
struct ArrowSchema;

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace quillmarsh::api {

namespace detail {
struct RuntimeState;
struct SessionState;
struct StatementState;
struct ExecutedState;
struct AsyncState;
struct StreamState;
struct CancellerState;
struct PendingExecuteState;
}  // namespace detail

// ---------------------------------------------------------------------------
// Errors

// The error kinds; the value is the C interface's result code.
enum class ErrorCode : int32_t {
  InvalidArgument = 1,
  Unauthenticated = 2,
  PermissionDenied = 3,
  NotFound = 4,
  ResourceExhausted = 5,
  Unavailable = 6,
  Timeout = 7,
  Cancelled = 8,
  DataLoss = 9,
  Internal = 10,
  InvalidStatementHandle = 11,
  NetworkError = 12,
  SqlError = 13,
};

// The library's error record (its location and cause are not carried).
struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  std::optional<std::string> sql_state;
  std::optional<std::string> error_code;  // the service's own error code
  std::optional<int32_t> vendor_code;
  std::optional<uint16_t> http_status;
  bool retryable = false;
  std::optional<std::string> query_id;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  std::optional<std::string> error_details_json;
  // Set when the error stands for a C++ exception that escaped the
  // library's own code (a fault, not an answer of the service): the
  // exception itself, for a binding that reports faults its own way.
  // `message` reads "internal fault in the kernel front-end API: ...", or
  // "asynchronous operation failed: ..." for one out of an operation.
  std::exception_ptr fault;
};

// "InvalidArgument", "SqlError", ...
QMK_API const char* error_code_name(ErrorCode code) noexcept;
// The printed form: "Kind: message [SQLSTATE s] [error_code c] [vendor v]".
QMK_API std::string error_text(const Error& error);

// A value or an Error. Header-only on purpose: nothing of it is shared state.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  Error& error() & { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  const Error& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  Error& error() & { return *e_; }
  Error&& error() && { return std::move(*e_); }
  const Error& error() const& { return *e_; }

 private:
  std::optional<Error> e_;
};

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using SchemaPtr = std::shared_ptr<arrow::Schema>;

// ---------------------------------------------------------------------------
// Runtimes and threads

// An asynchronous runtime: a few event loops, each run by one named worker
// thread, on which the sessions opened on it do all their work, background
// closes included (CPU-heavy decoding goes to a pool of threads of its own,
// started on first use).
// Copies share one runtime, and every object made on it (sessions,
// statements, results, ...) holds a share as well. When the last share goes
// without shutdown() having been called, the runtime lets queued background
// work run for up to kRuntimeDrain and stops, on a thread of its own: never
// on the releasing thread, which may hold a lock the workers wait for.
class QMK_API Runtime {
 public:
  // Starts `workers` event loops (0: one per processor, at least 2), each a
  // thread named `thread_name` (at most 15 bytes are kept). Fails with
  // Internal "failed to build asio runtime: {system error}".
  static Result<Runtime> create(std::string thread_name, unsigned workers = 0);

  // Lets queued work (background closes and deletes) run for at most
  // `drain`, then stops the runtime, wakes the calls still waiting on it
  // (they fail with Internal "the async runtime stopped before the
  // operation ended") and joins its workers; objects still made on it fail
  // afterwards. Idempotent: a second call waits for the first. Called on
  // one of its own threads (from a log hook), it stops the runtime all the
  // same but joins neither that thread nor the threads waiting for it,
  // which end once the hook returns (a second call there returns at once);
  // the calls it wakes return once the step that ran the hook has ended.
  // Must not be called while holding a lock a worker may wait for (the
  // interpreter lock: workers log through the log hook).
  void shutdown(std::chrono::milliseconds drain) const;
  bool is_shut_down() const noexcept;
  size_t worker_count() const noexcept;

 private:
  friend struct detail::RuntimeState;
  friend struct Access;
  explicit Runtime(std::shared_ptr<detail::RuntimeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RuntimeState> state_;
};

// How long a runtime whose last share went lets queued work run.
inline constexpr std::chrono::milliseconds kRuntimeDrain{2000};

// True on a thread of the library itself (a runtime worker or compute
// thread, the telemetry thread): a blocking call there could wait for its
// own thread. Bindings refuse such calls before calling in.
QMK_API bool on_library_thread() noexcept;

// True once the library's exit handler has begun (the process is exiting:
// exit() was called, or main returned): it stops the library's threads and
// waits for them, bounded. A binding's code on those threads, at their end
// above all, must then wait for nothing the exiting thread may hold (the
// interpreter lock).
QMK_API bool process_exiting() noexcept;

// For a binding whose host has a lock that the thread calling exit() may
// hold for good (the interpreter lock: a host that embeds Python and
// leaves main without finalising it). `held` tells, on the calling thread,
// whether it holds that lock; the exit handler asks it once. Null: none.
QMK_API void set_exit_holds_host_lock(bool (*held)() noexcept) noexcept;

// Around a binding's call on a library thread that may wait for that lock
// (a log record passed to Python), begun and ended on the calling thread.
// When the exiting thread holds the lock, the exit handler waits for no
// library thread inside such a call, and one begun after the handler has
// begun must not wait for the lock: begin_host_lock_wait() is false then.
// end_host_lock_wait() follows every begin. Nests.
QMK_API bool begin_host_lock_wait() noexcept;
QMK_API void end_host_lock_wait() noexcept;

// A library thread's call of a binding's that has just got that lock: when
// the exit handler has given up on the thread (still running, or waiting
// for the lock, when the handler was done waiting), the thread must go no
// further, since what it would use goes as the exit goes on. Then this
// calls `let_go`, which lets go of the lock, and the thread stops there for
// good; otherwise it returns at once. Host code a library thread runs (a
// log hook, a log callback) is left this way too, by the library, as it
// returns.
QMK_API void exit_stopping_point(void (*let_go)() noexcept) noexcept;

// The two as a scope.
class HostLockWait {
 public:
  HostLockWait() noexcept : may_wait_(begin_host_lock_wait()) {}
  ~HostLockWait() { end_host_lock_wait(); }
  HostLockWait(const HostLockWait&) = delete;
  HostLockWait& operator=(const HostLockWait&) = delete;

  bool may_wait() const noexcept { return may_wait_; }

 private:
  bool may_wait_;
};

// The number of forks that lie between the process that loaded the library
// and the calling one (0 there; one more in each forked child). A binding
// that records it beside state its callers' threads hold can tell, in a
// child, what only threads of a parent held.
QMK_API uint64_t fork_generation() noexcept;

// ---------------------------------------------------------------------------
// Logging

enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error };

// The library's target; the binding's own events go one segment below it.
inline constexpr const char* kLogTarget = "quillmarsh::sql::kernel";

// A host bridge for log records (Python logging). `enabled` is asked first
// and cheaply (nothing formatted yet); `log` gets the record as one text:
// the message, then " name=value" per field, text values quoted, and the
// source file and line that raised the event ("" and 0 when it carries
// none). Texts come with their byte length (not NUL-terminated) and are
// UTF-8 except where a value carried other bytes (decode with replacement).
// Both run on the emitting thread, possibly several at once, and must not
// throw.
struct LogHook {
  bool (*enabled)(void* context, LogLevel level, const char* target, size_t target_len) = nullptr;
  void (*log)(void* context, LogLevel level, const char* target, size_t target_len, const char* text, size_t text_len,
              const char* file, size_t file_len, uint32_t line) = nullptr;
  void* context = nullptr;
};

// Installs the process's one log bridge, for the rest of the process. False
// (nothing installed) when a bridge or a C log sink is installed already or
// a function is missing; a C log sink installed later is refused in turn.
QMK_API bool install_log_hook(const LogHook& hook) noexcept;

// Emits one event through the library's logging (the binding's own events),
// raised at `file` (NUL-terminated) and `line` of the binding.
QMK_API void emit_log(LogLevel level, const std::string& target, const std::string& message, const char* file = "",
                      uint32_t line = 0) noexcept;

// ---------------------------------------------------------------------------
// Opening a session

struct AuthPat {
  std::string token;
  std::optional<std::string> identity_federation_client_id;
};
struct AuthM2M {
  std::string client_id;
  std::string client_secret;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> token_url;
  std::optional<std::string> identity_federation_client_id;
};
struct AuthM2MPrivateKey {
  std::string client_id;
  std::string jwt_key_file;
  std::string jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> token_url;
};
struct TokenCache {
  std::optional<std::string> passphrase;
  bool enabled = true;
};
// Filled as given: absent parts take the library's browser-login defaults
// at open, as they do from the C interface. The binding fills its own first.
struct AuthU2M {
  std::optional<std::string> client_id;
  std::optional<std::vector<uint16_t>> redirect_ports;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::chrono::nanoseconds> callback_timeout;
  std::optional<TokenCache> token_cache;
  std::optional<std::string> token_url;
  std::optional<std::string> identity_federation_client_id;
};
struct AuthAzureSp {
  std::optional<std::string> azure_client_id;
  std::optional<std::string> azure_client_secret;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<std::string> identity_federation_client_id;
};
using Auth = std::variant<AuthPat, AuthM2M, AuthM2MPrivateKey, AuthU2M, AuthAzureSp>;

// The checks the library makes of the credentials before any request (a
// required text absent or empty: InvalidArgument, e.g. "Azure SP auth
// requires a non-empty azure_client_id"); none when they pass. open_session
// makes the same checks.
QMK_API std::optional<Error> check_auth(const Auth& auth);

// The setting groups. A group's constructor fills it with the library's
// defaults (read from the library, which keeps them in one place); set what
// differs.
struct HttpOptions {
  QMK_API HttpOptions();
  std::vector<std::pair<std::string, std::string>> headers;  // sent with every request, in order
  std::chrono::nanoseconds request_timeout;
  std::chrono::nanoseconds retry_min_wait;
  std::chrono::nanoseconds retry_max_wait;
  std::chrono::nanoseconds retry_overall_timeout;
  uint32_t max_retries;  // retries after the first attempt
  uint64_t max_connections_per_host;
  uint64_t max_response_bytes;  // most bytes of an answer's body from the service
};
struct TlsOptions {
  QMK_API TlsOptions();
  std::optional<std::vector<uint8_t>> trusted_ca_pem;
  std::optional<std::vector<uint8_t>> client_cert_pem;
  std::optional<std::vector<uint8_t>> client_key_pem;
  bool allow_self_signed;
  bool skip_hostname_verification;
};
struct ProxyOptions {
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> bypass_hosts;  // comma-separated
};
struct TelemetryOptions {
  QMK_API TelemetryOptions();
  bool enabled;
  uint64_t batch_size;
  std::chrono::nanoseconds flush_interval;
  uint32_t max_retries;
  std::chrono::nanoseconds retry_delay;
  std::chrono::nanoseconds close_flush_timeout;
  bool circuit_breaker_enabled;
  uint32_t circuit_breaker_threshold;
  std::chrono::nanoseconds circuit_breaker_timeout;
};
struct DriverDescription {
  std::optional<std::string> driver_name;
  std::optional<std::string> driver_version;
  std::optional<std::string> runtime_name;
  std::optional<std::string> runtime_version;
  std::optional<std::string> runtime_vendor;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> os_arch;
  std::optional<std::string> client_app_name;
  std::optional<std::string> locale_name;
  std::optional<std::string> char_set_encoding;
  std::optional<std::string> process_name;
};
struct DefaultOptions {
  QMK_API DefaultOptions();
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  bool ignore_transactions;
};
struct ResultOptions {
  QMK_API ResultOptions();
  bool tarnwick_enabled;
  uint64_t tarnwick_link_prefetch_window;
  uint64_t tarnwick_max_chunks_in_memory;
  uint64_t inline_max_chunks_in_memory;
  bool complex_types_as_json;
  bool intervals_as_string;
};

// Applies one client-side result setting by its key ("tarnwick_enabled",
// "tarnwick_link_prefetch_window", "tarnwick_max_chunks_in_memory",
// "inline_max_chunks_in_memory", "complex_types_as_json",
// "intervals_as_string"; any ASCII case) with the library's parsing, checks
// and clamping. A refused pair (InvalidArgument) leaves `result` as it was.
QMK_API Result<void> apply_client_conf(ResultOptions& result, std::string_view key, std::string_view value);

// What a session is opened with. An absent group is the same as a
// default-constructed one. The connection is checked first at open
// (InvalidArgument "http_path '...' does not match ..." when the HTTP path
// names no warehouse), then the credentials.
struct SessionOptions {
  std::string host;
  std::string http_path;
  // The warehouse by its id instead of the HTTP path (which is then not
  // read), taken as it is, with no organisation id.
  std::optional<std::string> warehouse_id;
  Auth auth;
  std::optional<TlsOptions> tls;
  std::optional<HttpOptions> http;
  std::optional<ProxyOptions> proxy;
  std::optional<TelemetryOptions> telemetry;
  std::optional<DriverDescription> driver;
  std::optional<DefaultOptions> defaults;
  std::map<std::string, std::string> session_conf;  // client-side result keys are applied, not sent
  std::optional<ResultOptions> result;
};

class Session;
class Statement;
class StatementCanceller;
class ExecutedStatement;
class AsyncStatement;
class ResultStream;
class Metadata;

// Blocking. Opens a session on `runtime`, which runs all its work from then
// on (the runtime must outlive the session's objects).
QMK_API Result<Session> open_session(const Runtime& runtime, SessionOptions options);

// ---------------------------------------------------------------------------
// Sessions

class QMK_API Session {
 public:
  const std::string& session_id() const noexcept;
  bool is_open() const noexcept;
  Runtime runtime() const;
  // True in a child forked after the session was opened: the server session
  // is the parent's, which may still be using it.
  bool inherited() const noexcept;

  // Blocking. Deletes the server session unless closed already (a failed
  // delete is logged and counts as success); an inherited session is only
  // closed in this process (see Fork at the top). Objects made from the
  // session stay usable as far as the service allows.
  Result<void> close() const;
  // A new statement (no request).
  Statement statement() const;
  // A new catalog-metadata object (no request).
  Metadata metadata() const;
  // Blocking. A read-only handle over a statement submitted elsewhere, by
  // its id (NotFound when the service does not know it).
  Result<AsyncStatement> attach_async_statement(std::string statement_id) const;
  // Blocking. Run "COMMIT" / "ROLLBACK"; a session that ignores
  // transactions (the default) sends nothing and succeeds.
  Result<void> commit() const;
  Result<void> rollback() const;
  // Blocking. Runs "SET AUTOCOMMIT = TRUE/FALSE" and caches the flag on
  // success; a session that ignores transactions sends and caches nothing.
  Result<void> set_autocommit(bool enabled) const;
  // The cached autocommit flag (true at open). No request.
  bool autocommit() const noexcept;
  // Blocking. Runs "SELECT 1".
  Result<void> test_connection() const;

 private:
  friend struct Access;
  explicit Session(std::shared_ptr<detail::SessionState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SessionState> state_;
};

// ---------------------------------------------------------------------------
// Statements

// An execution started by Statement::start_execute(), driven by the
// session's runtime while the caller waits in slices (to look at signals in
// between). Dropping an unfinished one abandons it like abandon(), without
// waiting. In a child forked after the start the execution stays the
// parent's: wait_for() returns true at once, take() fails with
// InvalidStatementHandle ("execution waited for in a process forked after it
// was started: ...") and abandon() and dropping it cancel nothing.
class QMK_API PendingExecute {
 public:
  // Waits at most `limit` for the execution to end; true when it has.
  bool wait_for(std::chrono::nanoseconds limit) const;
  // Abandons the execution: it stops at once; when the service had assigned
  // it a statement id, a background task cancels that statement. Waits until
  // the operation has unwound (briefly), so the statement can run again.
  void abandon() const;
  // The outcome, once wait_for() returned true (once; later calls, and calls
  // before the end, give Internal).
  Result<ExecutedStatement> take() const;

 private:
  friend struct Access;
  explicit PendingExecute(std::shared_ptr<detail::PendingExecuteState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PendingExecuteState> state_;
};

enum class StatementState : uint8_t { Pending, Running, Succeeded, Failed, Cancelled, Closed };
// "Pending", "Running", "Succeeded", "Failed", "Cancelled", "Closed".
QMK_API const char* statement_state_name(StatementState state) noexcept;

struct StatementStatus {
  StatementState state = StatementState::Pending;
  std::optional<Error> failure;  // Failed only
};

// The highest positional parameter ordinal.
inline constexpr int64_t kMaxParameterOrdinal = 65536;

// A parameter value that carries its own SQL type, bound without any text
// to parse: NULL, BOOLEAN, BIGINT, DOUBLE or STRING.
using ParamValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

class QMK_API Statement {
 public:
  // Replaces the SQL text and removes every bound parameter (row limit and
  // query tags stay).
  void set_sql(std::string sql) const;
  // Parses the value text as the SQL type (case-insensitive; a null value
  // binds NULL whatever the type) and binds it at the 1-based ordinal; the
  // list grows with NULLs. InvalidArgument for an ordinal below 1 or above
  // 65536 and for a type or literal the parser refuses.
  Result<void> bind_param(int64_t ordinal, std::optional<std::string> value, std::string sql_type) const;
  // The same by name (parsed first; an empty name is refused).
  Result<void> bind_named_param(std::string name, std::optional<std::string> value, std::string sql_type) const;
  // Binds a typed value at the 1-based ordinal, with the ordinal rules of
  // bind_param.
  Result<void> bind_value(int64_t ordinal, ParamValue value) const;
  // Appends a raw parameter, sent as given: an optional name (absent for a
  // positional one), the SQL type name and an optional value text (absent
  // for SQL NULL). The execution refuses raw parameters mixed with typed
  // ones, and named raw parameters mixed with unnamed ones.
  void bind_raw_param(std::optional<std::string> name, std::string sql_type, std::optional<std::string> value) const;
  void set_row_limit(std::optional<int64_t> row_limit) const;
  // An empty map changes nothing; a second non-empty one is refused.
  Result<void> set_query_tags(const std::map<std::string, std::optional<std::string>>& tags) const;
  // A canceller sharing the statement's in-flight id (no request).
  StatementCanceller canceller() const;

  // Blocking. Executes and waits for the result. Once the request may have
  // reached the service, a failure has retryable false, as the statement may
  // have run; a network error of a request that never left keeps it true. A
  // request is never written into a kept-alive HTTP/1.1 connection, plain or
  // TLS, direct or through a proxy, on which anything waits but TLS session
  // tickets and key updates (read through the connection's TLS; through an
  // https:// proxy, the proxy's own, while anything of the service's counts):
  // the service's close (the end of the stream, a reset, a TLS close_notify),
  // any other TLS alert or handshake message (a user_canceled alert, a
  // certificate request), an answer nobody asked for, part of a TLS record or
  // of a handshake message, bytes that are no TLS. (Where libcurl's TLS
  // library is not the OpenSSL this library links, nothing may wait, and a
  // connection through an https:// proxy is not reused.) It goes out on a new
  // connection instead, and until it does it counts as never sent, so a
  // failure to get one keeps retryable true; only what arrives after the
  // request went out can be taken for its answer. HTTP/2 connections are left
  // to libcurl: a request that meets the server's close within a few
  // milliseconds there can fail with "Error in the HTTP2 framing layer", not
  // retryable, though it never reached the service.
  Result<ExecutedStatement> execute() const;
  // The same, started on the session's runtime for the caller to wait on in
  // slices. One execution at a time per statement.
  PendingExecute start_execute() const;
  // Blocking. Submits without waiting for the result.
  Result<AsyncStatement> submit() const;
  // Blocking (briefly; sends nothing while waiting). Invalidates the last
  // execution's handles and closes its server statement in the background.
  // The statement must not be used afterwards.
  Result<void> close() const;

 private:
  friend struct Access;
  explicit Statement(std::shared_ptr<detail::StatementState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StatementState> state_;
};

// May be used from any thread, also while the statement executes.
class QMK_API StatementCanceller {
 public:
  // Blocking. Cancels the statement id the statement's latest execution was
  // given; false (nothing sent) when there is none yet.
  Result<bool> cancel() const;
  std::optional<std::string> statement_id() const;

 private:
  friend struct Access;
  explicit StatementCanceller(std::shared_ptr<detail::CancellerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancellerState> state_;
};

// The result of a synchronous execution. Reading it to the end closes the
// server statement; releasing the last copy closes it in the background.
class QMK_API ExecutedStatement {
 public:
  const std::string& statement_id() const noexcept;
  std::optional<int64_t> num_modified_rows() const noexcept;
  SchemaPtr schema() const;
  // Blocking. The next batch; null at the end. Not checked against the
  // parent statement's re-execution (the binding decides).
  Result<BatchPtr> next_batch() const;
  // Blocking. Every remaining batch.
  Result<std::vector<BatchPtr>> drain() const;
  // Blocking. InvalidStatementHandle once the parent statement ran again or
  // closed; otherwise asks the service to cancel.
  Result<void> cancel() const;
  // Blocking. Gives the result up first (its downloads stop at once, none
  // waited for; later reads fail with InvalidStatementHandle), then closes
  // the server statement unless closed.
  Result<void> close() const;
  // Not blocking. Gives the result up as close() does, but leaves the server
  // statement open (for close(), or the release of the last copy).
  void release_result() const noexcept;
  // False once the parent statement ran again or was closed.
  bool is_valid() const noexcept;

 private:
  friend struct Access;
  explicit ExecutedStatement(std::shared_ptr<detail::ExecutedState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ExecutedState> state_;
};

// A submitted statement (owned) or one attached by id (read-only).
class QMK_API AsyncStatement {
 public:
  const std::string& statement_id() const noexcept;
  bool is_owned() const noexcept;
  // Blocking. One status request.
  Result<StatementStatus> status() const;
  // Blocking. Polls until the statement ends (at most the poll timeout), then
  // its result; Failed -> its error, Cancelled -> Cancelled.
  Result<ResultStream> await_result() const;
  // Blocking. The result of an ended statement without waiting.
  Result<ResultStream> fetch_result() const;
  Result<void> cancel() const;
  Result<void> close() const;

 private:
  friend struct Access;
  explicit AsyncStatement(std::shared_ptr<detail::AsyncState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AsyncState> state_;
};

// A stream of record batches (submitted statements' results, metadata).
// Releasing the last copy releases the reader (its downloads stop at once)
// and, for metadata results, closes the server statement in the background.
class QMK_API ResultStream {
 public:
  SchemaPtr schema() const;
  Result<BatchPtr> next_batch() const;  // blocking; null at the end
  Result<std::vector<BatchPtr>> drain() const;

 private:
  friend struct Access;
  explicit ResultStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StreamState> state_;
};

// ---------------------------------------------------------------------------
// Catalog metadata. Every call is blocking and answers as a ResultStream in
// the operation's fixed layout; a not-found answer is an empty stream.
// Names are checked as the library's identifier and LIKE-pattern rules say:
// an absent (nullopt) optional name means "any"; "" and blank texts are
// refused for exact names ("identifier must not be empty" / "... all
// whitespace"); "" as a pattern matches nothing; a catalog of "" for
// list_schemas and list_columns gives an empty result.
class QMK_API Metadata {
 public:
  using Text = std::optional<std::string>;
  Result<ResultStream> list_catalogs() const;
  Result<ResultStream> list_schemas(Text catalog, Text schema_pattern) const;
  // catalog is a pattern here; table_types keeps the rows of those types
  // (ASCII case ignored); an empty list keeps none, nullopt keeps all.
  Result<ResultStream> list_tables(Text catalog_pattern, Text schema_pattern, Text table_pattern,
                                   std::optional<std::vector<std::string>> table_types) const;
  Result<ResultStream> list_columns(Text catalog, Text schema_pattern, Text table_pattern, Text column_pattern) const;
  Result<ResultStream> table_types() const;
  Result<ResultStream> type_info() const;
  // The operation requires catalog and schema: an absent one is refused
  // ("primary_keys requires a catalog identifier") before any request.
  Result<ResultStream> primary_keys(Text catalog, Text schema, std::string table) const;
  // Without a foreign table: an empty stream, no request. With one, the
  // foreign catalog and schema are required ("foreign_keys requires
  // foreign_catalog").
  Result<ResultStream> foreign_keys(Text parent_catalog, Text parent_schema, Text parent_table, Text foreign_catalog,
                                    Text foreign_schema, Text foreign_table) const;
  Result<ResultStream> functions(Text catalog, Text schema_pattern, Text function_pattern) const;
  Result<ResultStream> procedures(Text catalog, Text schema_pattern, Text procedure_pattern) const;
  Result<ResultStream> procedure_columns(Text catalog, Text schema_pattern, Text procedure_pattern,
                                         Text column_pattern) const;

 private:
  friend struct Access;
  explicit Metadata(std::shared_ptr<detail::SessionState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SessionState> state_;
};

// ---------------------------------------------------------------------------
// Arrow C Data Interface

// A schema, or a batch as a struct array with its schema, filled into the C
// Data Interface's structs the way the C interface fills them: by Arrow's C
// bridge, which takes each struct's private part from Arrow's default pool,
// under a lock the library's fork handler takes, and with release callbacks
// that take it too. A binding that hands results on through these never has
// a thread inside that pool on the library's account when the host forks
// (in the pyarrow wheel it is mimalloc, whose locks fork() does not take).
// Under that lock runs nothing of the host's. A batch need not be the
// library's: each structure keeps a reference to the data it was made from
// until it is released, and the release drops it after leaving the lock, so
// a host buffer's destructor runs outside it, on the releasing thread. A
// release callback the host put on a structure in place of the library's
// (calling the saved one) runs outside the lock too, a child's included.
// Called again on a structure it released, a release callback does nothing.
// A host's own fork handler, also one registered before the library was
// loaded (which runs on the forking thread while the library holds its locks
// for the fork), may call these two and release any structure, whatever
// the size of its data; the library's log records on that thread then are
// dropped. A release callback is not async-signal-safe (like free(), it may
// wait for a lock): never release in a signal handler. On failure nothing is
// filled; the error is the one the C interface reports for it.
QMK_API Result<void> export_schema(const arrow::Schema& schema, ArrowSchema* out);
QMK_API Result<void> export_batch(const arrow::RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema);

// The library's checks of one exact name or LIKE pattern, as the metadata
// calls make them: the first rule broken as InvalidArgument ("identifier
// must not be empty", "LIKE pattern exceeds 255-byte limit (256 bytes)",
// ...); none when the text passes. A binding that reads its arguments one
// by one checks each with these before the call, so the first bad argument
// is the one reported.
QMK_API std::optional<Error> check_identifier(std::string_view text);
QMK_API std::optional<Error> check_like_pattern(std::string_view text);

}  // namespace quillmarsh::api
