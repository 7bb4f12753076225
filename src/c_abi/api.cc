// The front-end API: errors, runtimes, logging, credentials and opening a
// session.
#include <cstring>
#include <thread>

#include "c_abi/api_state.h"
#include "config/auth_config.h"
#include "util/logging/klog.h"

namespace quillmarsh::api {

namespace {

// Within this namespace plain Result is the API's own template, with the API's Error; this one
// names the core's.
template <typename T>
using CoreResult = quillmarsh::Result<T>;

// API codes start at 1 and core codes at 0, so 1 becomes 0 and 5 becomes 4. to_api_error goes the
// other way.
kernel_error::Error from_api_error(const Error& e) {
  kernel_error::Error out(static_cast<kernel_error::ErrorCode>(static_cast<int32_t>(e.code) - 1), e.retryable);
  out.message = e.message;
  out.sql_state = e.sql_state;
  out.error_code = e.error_code;
  out.vendor_code = e.vendor_code;
  out.http_status = e.http_status;
  out.query_id = e.query_id;
  return out;
}

// The switch has no default, so compilers can warn when a level is added and not mapped. The
// return after it catches values outside the enum, which a binding can produce by casting an
// integer.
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
  // Copies the struct, so the caller's LogHook may go away after installation. The context pointer
  // in it is copied as a pointer only: what it points to has to live as long as the logger, which
  // is the rest of the process once installed.
  explicit HookLogger(const LogHook& hook) : hook_(hook) {}
  bool enabled(klog::Level level, std::string_view target) const noexcept override {
    // The target is passed as pointer and length because a string_view need not end in a zero
    // byte. The hook must honour the length. As this method and log are noexcept, an exception
    // that escapes the hook ends the process.
    return hook_.enabled(hook_.context, from_klog(level), target.data(), target.size());
  }
  void log(const klog::PlainRecord& record) noexcept override {
    const klog::Location& at = record.location;
    // The file is a C string, unlike the other texts, so its length is measured here and it must
    // not be null; emit_log replaces a null file for this reason.
    hook_.log(hook_.context, from_klog(record.level), record.target.data(), record.target.size(), record.text.data(),
              record.text.size(), at.file, std::strlen(at.file), at.line);
  }

 private:
  LogHook hook_;
};

// Picks the core constructor by the alternative the variant holds. The explicit return type is
// needed because the branches return different types, and std::visit wants one. The last branch
// takes whatever the tests above it did not match, so a new alternative of Auth needs a test of
// its own before it.
CoreResult<config::AuthConfig> to_core_auth(const Auth& auth) {
  namespace ac = config::auth_config;
  return std::visit(
      [](const auto& a) -> CoreResult<config::AuthConfig> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, AuthPat>) {
          return ac::pat(a.token, a.identity_federation_client_id);
        } else if constexpr (std::is_same_v<A, AuthM2M>) {
          return ac::oauth_m2m(a.client_id, a.client_secret, a.scopes, a.token_url, a.identity_federation_client_id);
        } else if constexpr (std::is_same_v<A, AuthM2MPrivateKey>) {
          return ac::oauth_m2m_private_key(a.client_id, a.jwt_key_file, a.jwt_kid, a.jwt_passphrase, a.jwt_algorithm,
                                           a.scopes, a.token_url);
        } else if constexpr (std::is_same_v<A, AuthU2M>) {
          // Filled in field by field and wrapped directly, so this branch reports no error of its
          // own. An absent token_cache leaves the core's default in place.
          ac::OAuthU2M u;
          u.client_id = a.client_id;
          u.token_url = a.token_url;
          u.redirect_ports = a.redirect_ports;
          u.scopes = a.scopes;
          u.callback_timeout = a.callback_timeout;
          if (a.token_cache) u.token_cache = config::TokenCacheConfig{a.token_cache->passphrase, a.token_cache->enabled};
          u.identity_federation_client_id = a.identity_federation_client_id;
          return config::AuthConfig(std::move(u));
        } else {
          return ac::azure_service_principal(a.azure_client_id, a.azure_client_secret, a.azure_tenant_id,
                                             a.azure_workspace_resource_id, a.identity_federation_client_id);
        }
      },
      auth);
}

// Takes the options by value so that certificates, headers and names can be moved out of them.
// Credentials are converted first, as that is the one step that can fail. Each optional group that
// is absent skips its builder call, which leaves the builder's own default for that group.
CoreResult<session::SessionBuilder> to_builder(SessionOptions o) {
  CoreResult<config::AuthConfig> auth = to_core_auth(o.auth);
  if (!auth) return std::move(auth).error();
  session::SessionBuilder b;
  b.http_path(std::move(o.host), std::move(o.http_path));
  b.auth(std::move(auth).value());
  if (o.tls) {
    config::TlsConfig tls;
    tls.custom_ca_cert = std::move(o.tls->trusted_ca_pem);
    tls.client_cert_pem = std::move(o.tls->client_cert_pem);
    tls.client_key_pem = std::move(o.tls->client_key_pem);
    tls.allow_self_signed = o.tls->allow_self_signed;
    tls.skip_hostname_verification = o.tls->skip_hostname_verification;
    b.tls(std::move(tls));
  }
  if (o.http) {
    session::HttpConfig http;
    http.headers = std::move(o.http->headers);
    http.request_timeout = o.http->request_timeout;
    http.retry_min_wait = o.http->retry_min_wait;
    http.retry_max_wait = o.http->retry_max_wait;
    http.retry_overall_timeout = o.http->retry_overall_timeout;
    http.max_retries = o.http->max_retries;
    http.max_connections_per_host = o.http->max_connections_per_host;
    b.http(std::move(http));
  }
  if (o.proxy) {
    b.proxy(config::ProxyConfig{std::move(o.proxy->url), std::move(o.proxy->username), std::move(o.proxy->password),
                                std::move(o.proxy->bypass_hosts)});
  }
  if (o.telemetry) {
    telemetry::TelemetryConfig t;
    t.enabled = o.telemetry->enabled;
    t.batch_size = static_cast<size_t>(o.telemetry->batch_size);
    t.flush_interval = o.telemetry->flush_interval;
    t.max_retries = o.telemetry->max_retries;
    t.retry_delay = o.telemetry->retry_delay;
    t.close_flush_timeout = o.telemetry->close_flush_timeout;
    t.circuit_breaker_enabled = o.telemetry->circuit_breaker_enabled;
    t.circuit_breaker_threshold = o.telemetry->circuit_breaker_threshold;
    t.circuit_breaker_timeout = o.telemetry->circuit_breaker_timeout;
    b.telemetry(t);
  }
  if (o.driver) {
    telemetry::DriverSystemConfiguration d;
    d.driver_name = std::move(o.driver->driver_name);
    d.driver_version = std::move(o.driver->driver_version);
    d.runtime_name = std::move(o.driver->runtime_name);
    d.runtime_version = std::move(o.driver->runtime_version);
    d.runtime_vendor = std::move(o.driver->runtime_vendor);
    d.os_name = std::move(o.driver->os_name);
    d.os_version = std::move(o.driver->os_version);
    d.os_arch = std::move(o.driver->os_arch);
    d.client_app_name = std::move(o.driver->client_app_name);
    d.locale_name = std::move(o.driver->locale_name);
    d.char_set_encoding = std::move(o.driver->char_set_encoding);
    d.process_name = std::move(o.driver->process_name);
    b.driver_system_configuration(std::move(d));
  }
  if (o.defaults) {
    b.defaults(session::DefaultOpts{std::move(o.defaults->catalog), std::move(o.defaults->schema),
                                    o.defaults->ignore_transactions});
  }
  // Not optional like the groups around it: an empty configuration is passed on as well.
  b.session_conf(std::move(o.session_conf));
  if (o.result) {
    config::ResultConfig r;
    r.tarnwick_enabled = o.result->tarnwick_enabled;
    r.tarnwick_link_prefetch_window = o.result->tarnwick_link_prefetch_window;
    r.tarnwick_max_chunks_in_memory = o.result->tarnwick_max_chunks_in_memory;
    r.inline_max_chunks_in_memory = o.result->inline_max_chunks_in_memory;
    r.complex_types_as_json = o.result->complex_types_as_json;
    r.intervals_as_string = o.result->intervals_as_string;
    b.result(r);
  }
  return b;
}

// The builder is a by-value parameter, so it lives in the coroutine frame for the whole opening,
// independent of the caller's stack.
CoreAsync<session::Session> open_on_runtime(session::SessionBuilder builder) {
  co_return co_await session::SessionBuilder::open(std::move(builder));
}

// Faults of the library's own code come back as Internal errors, never as
// exceptions into the binding.
Error internal_fault(const char* what) {
  Error e;
  e.code = ErrorCode::Internal;
  e.message = std::string("internal fault in the kernel front-end API: ") + what;
  return e;
}

}  // namespace

Error to_api_error(const kernel_error::Error& e) {
  Error out;
  // result_code gives the API's numbering, which error_code_name and from_api_error undo by
  // subtracting 1. The display message, diagnostic info and details JSON are carried in this
  // direction only.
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
  // The range is tested on the integer before the cast to the core enum. Code 1 maps to core code
  // 0 and kErrorCodeCount to the last one; 0 or kErrorCodeCount + 1 reads as "Internal".
  if (c < 1 || c > kernel_error::kErrorCodeCount) return "Internal";
  return kernel_error::error_code_name(static_cast<kernel_error::ErrorCode>(c - 1)).data();
}

// Goes back through the core error so that its to_string is the single place where the text is
// laid out.
std::string error_text(const Error& error) { return from_api_error(error).to_string(); }

// ---- runtimes ----

detail::RuntimeState::~RuntimeState() {
  // The pointer is null when Runtime::create threw after the state was made but before the runtime
  // was assigned. After an explicit shutdown there is nothing left to stop.
  if (!runtime || runtime->is_shut_down()) return;
  // Joining here could wait for workers that wait for a lock this thread
  // holds (a binding's interpreter lock), or for this very thread.
  try {
    // The new thread takes over the pointer and can therefore finish the drain after this object
    // is gone.
    std::thread([rt = std::move(runtime)] { rt->shutdown(kRuntimeDrain); }).detach();
  } catch (...) {
    // Destructors are noexcept by default, so letting a failed thread start escape would end the
    // process.
    klog::warn("could not start a thread to stop a released runtime; it keeps running");
  }
}

Result<Runtime> Runtime::create(std::string thread_name, unsigned workers) {
  try {
    auto state = std::make_shared<detail::RuntimeState>();
    state->runtime = util::runtime::Runtime::create(std::move(thread_name), workers);
    return Access::make<Runtime>(std::move(state));
  } catch (const std::system_error& e) {
    // Thrown, for example, when the system cannot start another thread. This handler has to stand
    // before the one for std::exception, its base class, which would otherwise catch it first.
    Error err;
    err.code = ErrorCode::Internal;
    err.message = std::string("failed to build asio runtime: ") + e.what();
    return err;
  } catch (const std::exception& e) {
    return internal_fault(e.what());
  }
}

// Acts on the state shared by the copies of this Runtime, so a shutdown through one is seen by the
// others and by sessions opened on it.
void Runtime::shutdown(std::chrono::milliseconds drain) const { s_->runtime->shutdown(drain); }
bool Runtime::is_shut_down() const noexcept { return s_->runtime->is_shut_down(); }
size_t Runtime::worker_count() const noexcept { return s_->runtime->worker_count(); }

bool on_library_thread() noexcept { return util::runtime::on_library_thread(); }

// ---- logging ----

bool install_log_hook(const LogHook& hook) noexcept {
  // HookLogger calls both pointers without testing them, so a hook that lacks either is refused
  // here.
  if (hook.enabled == nullptr || hook.log == nullptr) return false;
  try {
    auto logger = std::make_unique<HookLogger>(hook);
    // On refusal the unique_ptr still owns the logger and frees it. Ownership is given up only
    // once the installation has succeeded.
    if (!klog::install_plain_logger(logger.get())) return false;
    (void)logger.release();  // installed for the rest of the process
    return true;
  } catch (...) {
    return false;
  }
}

void emit_log(LogLevel level, const std::string& target, const std::string& message, const char* file,
              uint32_t line) noexcept {
  try {
    // A null file becomes an empty string because HookLogger measures it with strlen. Exceptions,
    // such as a failed allocation, are swallowed: the function is noexcept, and a lost log line is
    // better than a dead process.
    klog::event(to_klog(level), target, nullptr, klog::Message(message, klog::Location{file ? file : "", line}));
  } catch (...) {
  }
}

// ---- credentials and opening ----

std::optional<Error> check_auth(const Auth& auth) {
  try {
    // Runs the same conversion open_session will run and throws the result away, so credentials
    // can be checked without a runtime. An empty optional means that the conversion found no
    // error.
    CoreResult<config::AuthConfig> built = to_core_auth(auth);
    if (!built) return to_api_error(built.error());
    return std::nullopt;
  } catch (const std::exception& e) {
    return internal_fault(e.what());
  }
}

Result<Session> open_session(const Runtime& runtime, SessionOptions options) {
  try {
    const std::shared_ptr<detail::RuntimeState>& rt = Access::state(runtime);
    // Tested before the options are converted, so a stopped runtime is reported as such even when
    // the credentials are bad too.
    if (rt->runtime->is_shut_down()) {
      Error e;
      e.code = ErrorCode::Internal;
      e.message = "the async runtime has been shut down";
      return e;
    }
    // Spelled out in full because plain Result here is the API's template, while the builder and
    // the session come with core errors that to_api_error has to convert.
    quillmarsh::Result<session::SessionBuilder> builder = to_builder(std::move(options));
    if (!builder) return to_api_error(builder.error());
    quillmarsh::Result<session::Session> opened = run_blocking(*rt, open_on_runtime(std::move(builder).value()));
    if (!opened) return to_api_error(opened.error());
    // The session state keeps its own reference to the runtime state. The caller may drop its
    // Runtime while the session is open; the runtime is released with the last holder.
    return Access::make<Session>(std::make_shared<detail::SessionState>(detail::SessionState{rt, std::move(*opened)}));
  } catch (const std::exception& e) {
    return internal_fault(e.what());
  }
}

}  // namespace quillmarsh::api
