// The one process-wide log subscriber the library may install: its filter, a
// text sink (log file or stderr) and a callback sink for native hosts. The
// first initialiser wins; later requests only learn what was installed, and
// nothing ever replaces or removes it.
//
//   auto outcome = logging::init_logging({.filter = "quillmarsh::sql::kernel=debug",
//                                         .file = "/var/log/app/"});
//   if (auto err = logging::init_logging_error(outcome)) { /* report *err */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_error/error.h"
#include "util/klog.h"

namespace quillmarsh::telemetry::logging {

using kernel_error::Error;

// ---- filter ----

// Comma-separated directives, each a level ("debug") or a target and a level
// ("quillmarsh::sql::kernel=debug"). Levels are trace, debug, info, warn,
// error and off, in any letter case. A target directive applies to that
// target and to every target below it ("a::b" covers "a::b::c", not "a::bc");
// the longest matching target wins, then a bare level, else nothing passes.
// Immutable once built.
class EnvFilter final : public klog::Filter {
 public:
  // None when any directive is malformed or there is none at all.
  static std::optional<EnvFilter> parse(std::string_view directives);

  bool enabled(klog::Level level, std::string_view target) const noexcept override;

 private:
  struct Directive {
    std::string target;
    uint8_t min_level;  // the least severe level that passes; 5 means off
  };

  std::vector<Directive> directives_;  // longest target first
  uint8_t default_min_ = 5;
  uint8_t most_verbose_ = 5;  // lowest min_level of all, for a quick refusal
};

// The filter used when none is given: QUILLMARSH_LOG when it is set and
// parses, otherwise "quillmarsh::sql::kernel=warn".
EnvFilter default_env_filter();

// ---- set-up ----

// A host function receiving events: the lower-case level, the target and the
// message with its fields. The strings live only for the call. It is called
// on whichever thread emits the event, possibly on several at once.
using KernelLogCallback = void (*)(const char* level, const char* target, const char* message,
                                   void* user_data);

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

// A path ending in "/" or naming an existing directory gets
// "quillmarsh-sql-kernel.log" inside it; any other path is the file itself.
std::string resolve_log_file(std::string_view path);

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

// ---- callback sink ----

// Builds the text a callback receives: the message, then name=value pairs
// separated by single blanks. A field named "message" replaces the message.
class CallbackMessageVisitor {
 public:
  // A text value, taken as it is.
  void record_str(std::string_view name, std::string_view value);
  // Any other value, already in its debug rendering.
  void record_debug(std::string_view name, std::string_view value);
  void push_field(std::string_view name, std::string_view value);
  std::string finish() &&;

 private:
  std::string message_;
  std::string fields_;
};

// Hands each admitted event to the host callback on the emitting thread, with
// no lock held. Events raised on a thread while it is inside the callback
// (by the host, or by anything the sink calls) are dropped, so a callback that
// logs through the library cannot recurse. Spans are not reported.
class CallbackLogLayer final : public klog::Sink {
 public:
  CallbackLogLayer(KernelLogCallback callback, void* user_data) noexcept
      : callback_(callback), user_data_(user_data) {}

  void on_event(const klog::Record& record) noexcept override;

 private:
  KernelLogCallback callback_;
  void* user_data_;
};

}  // namespace quillmarsh::telemetry::logging
