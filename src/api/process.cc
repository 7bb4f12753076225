#include "api/process.h"

#include <mutex>

#include <arrow/compute/type_fwd.h>
#include <arrow/device.h>
#include <arrow/ipc/options.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include "client/http/stack_client.h"
#include "telemetry/circuit_breaker.h"
#include "telemetry/registry.h"
#include "telemetry/statement.h"
#include "util/arrow/memory.h"
#include "util/cancel_deferred.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::api::detail {

void prepare_process() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made in full whatever the host does meanwhile: the libraries read
    // files here (system facts, configuration), and a host's cancellation of
    // the thread acting on one of those reads could not unwind this noexcept
    // frame. It waits for the thread's next cancellation point.
    const util::CancelDeferred deferred;
    try {
      // Each of these is a function-local static (or sits behind one) made on
      // first use; made here, its destruction is registered before the exit
      // stop that follows, and so runs after it.
      (void)arrow::default_memory_pool();
      (void)util::arrow_memory::pool();
      (void)arrow::default_cpu_memory_manager();
      (void)arrow::CPUDevice::Instance();
      (void)arrow::ipc::IpcReadOptions::Defaults();
      (void)arrow::compute::GetFunctionRegistry();
      for (const auto& type : {arrow::null(),
                               arrow::boolean(),
                               arrow::int8(),
                               arrow::int16(),
                               arrow::int32(),
                               arrow::int64(),
                               arrow::uint8(),
                               arrow::uint16(),
                               arrow::uint32(),
                               arrow::uint64(),
                               arrow::float16(),
                               arrow::float32(),
                               arrow::float64(),
                               arrow::utf8(),
                               arrow::large_utf8(),
                               arrow::utf8_view(),
                               arrow::binary(),
                               arrow::large_binary(),
                               arrow::binary_view(),
                               arrow::date32(),
                               arrow::date64(),
                               arrow::month_interval(),
                               arrow::day_time_interval(),
                               arrow::month_day_nano_interval()}) {
        (void)type;
      }
      client::http::ensure_curl_initialised();
      // Telemetry's process-wide registries, made by a session's first
      // telemetry otherwise: a fork while another thread made one would
      // leave the child waiting for it for ever.
      (void)telemetry::TelemetryClientManager::global();
      (void)telemetry::CircuitBreakerManager::global();
      (void)telemetry::NoOpObserver::shared();
    } catch (...) {
      // Out of memory this early: the first calls will say so themselves.
    }
  });
}

namespace {
// Made when the library is loaded: exit handlers run in reverse order of
// registration, so these outlive every handler a host registers after
// loading the library (one that releases its batches or closes its handles
// included), and the runtimes' exit stop, registered by the first runtime,
// runs while they still exist.
[[maybe_unused]] const bool g_prepared_at_load = (prepare_process(), true);
}  // namespace

}  // namespace quillmarsh::api::detail
