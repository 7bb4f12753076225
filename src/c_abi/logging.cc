// The two logging set-up exports. Both install the process's one log
// subscriber (first initialiser wins) and report how their request relates
// to whatever was installed.
#include "c_abi/c_strings.h"
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "quillmarsh_sql_kernel.h"
#include "util/logging/setup.h"

using namespace quillmarsh;         // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

extern "C" {

int32_t kernel_init_logging(const char* level, const char* path) {
  // guard_export does not empty the record, so it is done here; otherwise an older error could
  // outlive a successful call.
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    klog::ResolvedLogLevel resolved = klog::resolve_log_level(level);
    // Off succeeds before the path is read, so even a bad path goes unreported, and this call
    // installs no subscriber.
    if (resolved.off) return 0;
    Result<std::optional<std::string>> file = optional_str(path, "log file path");
    if (!file) return store_and_code(file.error());
    klog::LogConfig config;
    config.filter = std::move(resolved.filter);
    // A null path leaves this empty, while "" arrives as a present, empty path.
    config.file = std::move(file).value();
    const klog::LoggingOutcome outcome = klog::init_logging(config);
    if (std::optional<Error> refused = klog::init_logging_error(outcome)) return store_and_code(*refused);
    return 0;
  });
}

int32_t kernel_init_logging_callback(const char* level, KernelLogCallback callback, void* user_data) {
  clear_last_error();
  // The 10 equals the code handle_panic returns, so the result agrees with the stored Internal
  // error.
  return guard_export<int32_t>(10, [&]() -> int32_t {
    // Tested before the level, so a null callback fails even when logging is off.
    if (callback == nullptr) return store_invalid_arg("kernel log callback must not be NULL");
    klog::ResolvedLogLevel resolved = klog::resolve_log_level(level);
    if (resolved.off) return 0;
    const klog::LoggingOutcome outcome = klog::init_callback_logging(resolved.filter, callback, user_data);
    if (std::optional<Error> refused = klog::init_callback_logging_error(outcome, callback, user_data)) {
      return store_and_code(*refused);
    }
    return 0;
  });
}

}  // extern "C"
