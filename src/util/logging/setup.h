// Setting up the one process-wide log subscriber the library may install:
// its filter with a text sink (log file or stderr) or a callback sink for
// native hosts. The first initialiser wins; later requests only learn what
// was installed, and nothing ever replaces or removes it.
//
//   auto outcome = klog::init_logging({.filter = "quillmarsh::sql::kernel=debug",
//                                      .file = "/var/log/app/"});
//   if (auto err = klog::init_logging_error(outcome)) { /* report *err */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/error.h"
#include "util/logging/callback_sink.h"

namespace quillmarsh::util::logging {

using kernel_error::Error;

struct LogConfig {
  std::optional<std::string> filter;  // a directive; the default filter when absent
  std::optional<std::string> file;    // stderr when absent
};

enum class LoggingOutcomeKind : uint8_t { FileOrStderr, Callback, ForeignSubscriber };

struct LoggingOutcome {
  LoggingOutcomeKind kind = LoggingOutcomeKind::FileOrStderr;
  // Set only for Callback: what was installed, for later comparisons.
  KernelLogCallback callback = nullptr;
  void* user_data = nullptr;
  // False only when the text sink was asked for a file and could not open it.
  bool file_opened = true;

  bool operator==(const LoggingOutcome&) const = default;
};

// Installs the text sink unless a sink was installed before, and returns what
// the first initialiser installed. The config is ignored when the outcome is
// already set. Never fails: an unparseable directive falls back to the default
// filter, and a log file that cannot be opened falls back to stderr after one
// line on stderr.
LoggingOutcome init_logging(const LogConfig& config);

// The same for the callback sink.
LoggingOutcome init_callback_logging(const std::optional<std::string>& filter, KernelLogCallback callback,
                                     void* user_data);

// The outcome stored by the first initialiser, if any ran.
std::optional<LoggingOutcome> logging_outcome() noexcept;

// ---- what the C entry points make of their level argument and the outcome ----

struct ResolvedLogLevel {
  bool off = false;                   // install nothing, leave the outcome as it is
  std::optional<std::string> filter;  // the default filter when absent
};

// Null or invalid UTF-8: the default filter. "off" in any letter case: off.
// Anything else: "quillmarsh::sql::kernel=" and the text in lower case,
// unchecked (the filter decides what an unknown level means).
ResolvedLogLevel resolve_log_level(const char* level);

// The error a file/stderr request reports for the installed outcome, or none
// when the request is satisfied.
std::optional<Error> init_logging_error(const LoggingOutcome& outcome);

// The error a callback request for (callback, user_data) reports for the
// installed outcome, or none when exactly that callback is installed.
std::optional<Error> init_callback_logging_error(const LoggingOutcome& outcome, KernelLogCallback callback,
                                                 void* user_data);

}  // namespace quillmarsh::util::logging
