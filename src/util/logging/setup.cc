#include "util/logging/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/at_fork.h"
#include "util/cancel_deferred.h"
#include "util/logging/env_filter.h"
#include "util/logging/text_sink.h"
#include "util/text.h"

namespace quillmarsh::util::logging {
namespace {

struct OnceCell {
  std::atomic<bool> filled{false};
  LoggingOutcome value;
};

// Filled at most once, by the first initialiser, and kept until the process
// ends. Constant-initialised, so loading the library runs no code for it.
constinit OnceCell LOGGING_INITIALIZED;

// Held while the first initialiser decides. A plain lock, not a once flag:
// the fork handler takes it, so a child never finds the set-up half done by
// a thread it does not have. Nothing that can wait on the outside world
// happens under it (an open of the log path may wait for a named pipe's
// reader for ever): the text sink's file is opened before.
at_fork::ProcessLock g_setup_mu{at_fork::Place::LogSetup};

// Installs what `install` returns the outcome of, unless an initialiser
// decided before. True when this call decided.
template <typename Install>
bool decide_once(Install&& install, LoggingOutcome& outcome) noexcept {
  std::lock_guard lock(g_setup_mu);
  if (LOGGING_INITIALIZED.filled.load(std::memory_order_relaxed)) {
    outcome = LOGGING_INITIALIZED.value;
    return false;
  }
  outcome = install();
  LOGGING_INITIALIZED.value = outcome;
  LOGGING_INITIALIZED.filled.store(true, std::memory_order_release);
  return true;
}

EnvFilter build_filter(const std::optional<std::string>& directive) {
  if (directive) {
    if (auto parsed = EnvFilter::parse(*directive)) return *std::move(parsed);
  }
  return default_env_filter();
}

// The text sink's descriptor, opened before the set-up lock is taken.
struct LogTarget {
  int fd = STDERR_FILENO;
  bool file_opened = true;
  std::string fallback_line;  // for stderr, when the file could not be opened
};

LogTarget open_log_target(const LogConfig& config) {
  LogTarget target;
  if (!config.file) return target;
  const std::string path = resolve_log_file(*config.file);
  int err = EINVAL;  // a path with an interior NUL names no file
  if (path.find('\0') == std::string::npos) {
    target.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    err = errno;
  } else {
    target.fd = -1;
  }
  if (target.fd < 0) {
    target.fallback_line =
        fmt::format("quillmarsh-sql-kernel: failed to open log file {}: {}; falling back to stderr\n", path,
                    std::system_category().message(err));
    target.file_opened = false;
    target.fd = STDERR_FILENO;
  }
  return target;
}

// Under the set-up lock: no I/O. False when another subscriber was there.
bool install_text_sink(const LogConfig& config, const LogTarget& target) noexcept {
  try {
    auto filter = std::make_unique<EnvFilter>(build_filter(config.filter));
    const bool colour = target.fd == STDERR_FILENO && !no_color();
    auto sink = std::make_unique<TextSink>(target.fd, colour);
    if (!detail::install_subscriber(filter.get(), sink.get())) return false;
    // Installed for the rest of the process.
    (void)filter.release();
    (void)sink.release();
    return true;
  } catch (...) {
    return false;
  }
}

LoggingOutcome install_callback_sink(const std::optional<std::string>& directive, KernelLogCallback callback,
                                     void* user_data) noexcept {
  auto filter = std::make_unique<EnvFilter>(build_filter(directive));
  auto layer = std::make_unique<CallbackLogLayer>(callback, user_data);
  if (!detail::install_subscriber(filter.get(), layer.get())) {
    return {LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};
  }
  (void)filter.release();
  (void)layer.release();
  return {LoggingOutcomeKind::Callback, callback, user_data, true};
}

Error internal_error(std::string_view text) { return Error::internal().with_message(text); }

}  // namespace

LoggingOutcome init_logging(const LogConfig& config) {
  if (LOGGING_INITIALIZED.filled.load(std::memory_order_acquire)) return LOGGING_INITIALIZED.value;
  // No host's cancellation of the thread may unwind this: opening the log
  // file and the line about a fallback to stderr are cancellation points,
  // and a descriptor opened here must either be installed or closed.
  const util::CancelDeferred deferred;
  const LogTarget target = open_log_target(config);
  bool sink_installed = false;
  LoggingOutcome outcome;
  const bool decided = decide_once(
      [&]() noexcept -> LoggingOutcome {
        sink_installed = install_text_sink(config, target);
        if (!sink_installed) return {LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};
        return {LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, target.file_opened};
      },
      outcome);
  // Another initialiser won, or another subscriber was there: the file this
  // call opened is not used.
  if (!sink_installed && target.fd != STDERR_FILENO) ::close(target.fd);
  if (decided && !target.file_opened)
    write_all(STDERR_FILENO, target.fallback_line.data(), target.fallback_line.size());
  return outcome;
}

LoggingOutcome init_callback_logging(const std::optional<std::string>& filter, KernelLogCallback callback,
                                     void* user_data) {
  if (LOGGING_INITIALIZED.filled.load(std::memory_order_acquire)) return LOGGING_INITIALIZED.value;
  LoggingOutcome outcome;
  decide_once([&]() noexcept { return install_callback_sink(filter, callback, user_data); }, outcome);
  return outcome;
}

std::optional<LoggingOutcome> logging_outcome() noexcept {
  if (!LOGGING_INITIALIZED.filled.load(std::memory_order_acquire)) return std::nullopt;
  return LOGGING_INITIALIZED.value;
}

ResolvedLogLevel resolve_log_level(const char* level) {
  if (level == nullptr) return {};
  const std::string_view text(level);
  if (!util::is_valid_utf8(text)) return {};
  if (text.size() == 3 && util::iequals_ascii(text, "off")) return {true, std::nullopt};
  // Lower-casing ASCII letters is enough: only ASCII level names parse.
  return {false, std::string(kTarget) + "=" + util::ascii_lower(text)};
}

std::optional<Error> init_logging_error(const LoggingOutcome& outcome) {
  switch (outcome.kind) {
    case LoggingOutcomeKind::FileOrStderr:
      if (outcome.file_opened) return std::nullopt;
      return internal_error(
          "kernel_init_logging: the requested log file could not be opened; kernel logs fell back to stderr");
    case LoggingOutcomeKind::Callback:
      return internal_error(
          "kernel_init_logging: a callback log sink was already installed by an earlier "
          "kernel_init_logging_callback; this file/stderr request had no effect (first initializer wins)");
    case LoggingOutcomeKind::ForeignSubscriber:
      return internal_error(
          "kernel_init_logging: a global tracing subscriber was already installed by another component; no "
          "kernel subscriber was installed and kernel logs will not flow");
  }
  return std::nullopt;
}

std::optional<Error> init_callback_logging_error(const LoggingOutcome& outcome, KernelLogCallback callback,
                                                 void* user_data) {
  switch (outcome.kind) {
    case LoggingOutcomeKind::Callback:
      if (outcome.callback == callback && outcome.user_data == user_data) return std::nullopt;
      return internal_error(
          "kernel_init_logging_callback: a different callback sink was already installed by an earlier "
          "kernel_init_logging_callback; this callback was NOT installed and will receive no records (first "
          "initializer wins)");
    case LoggingOutcomeKind::FileOrStderr:
      return internal_error(
          "kernel_init_logging_callback: a file/stderr log sink was already installed by an earlier "
          "kernel_init_logging; the callback was NOT installed and will receive no records (first initializer "
          "wins)");
    case LoggingOutcomeKind::ForeignSubscriber:
      return internal_error(
          "kernel_init_logging_callback: a global tracing subscriber was already installed by another "
          "component; the callback was NOT installed and will receive no records");
  }
  return std::nullopt;
}

}  // namespace quillmarsh::util::logging
