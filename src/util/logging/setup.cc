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
// a thread it does not have.
at_fork::ProcessLock g_setup_mu{at_fork::Place::LogSetup};

template <typename Body>
LoggingOutcome initialise_once(Body&& body) {
  if (LOGGING_INITIALIZED.filled.load(std::memory_order_acquire)) return LOGGING_INITIALIZED.value;
  std::lock_guard lock(g_setup_mu);
  if (!LOGGING_INITIALIZED.filled.load(std::memory_order_relaxed)) {
    // The body never throws, and no host's cancellation of the thread may
    // unwind it: opening the log file and the line about a fallback to
    // stderr are cancellation points. The outcome is decided exactly once.
    const util::CancelDeferred deferred;
    LOGGING_INITIALIZED.value = body();
    LOGGING_INITIALIZED.filled.store(true, std::memory_order_release);
  }
  return LOGGING_INITIALIZED.value;
}

EnvFilter build_filter(const std::optional<std::string>& directive) {
  if (directive) {
    if (auto parsed = EnvFilter::parse(*directive)) return *std::move(parsed);
  }
  return default_env_filter();
}

LoggingOutcome install_text_sink(const LogConfig& config) noexcept {
  auto filter = std::make_unique<EnvFilter>(build_filter(config.filter));
  bool file_opened = true;
  int fd = STDERR_FILENO;
  if (config.file) {
    const std::string path = resolve_log_file(*config.file);
    int err = EINVAL;  // a path with an interior NUL names no file
    if (path.find('\0') == std::string::npos) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      err = errno;
    } else {
      fd = -1;
    }
    if (fd < 0) {
      const std::string line =
          fmt::format("quillmarsh-sql-kernel: failed to open log file {}: {}; falling back to stderr\n", path,
                      std::system_category().message(err));
      write_all(STDERR_FILENO, line.data(), line.size());
      file_opened = false;
      fd = STDERR_FILENO;
    }
  }
  const bool colour = fd == STDERR_FILENO && !no_color();
  auto sink = std::make_unique<TextSink>(fd, colour);
  if (!detail::install_subscriber(filter.get(), sink.get())) {
    if (fd != STDERR_FILENO) ::close(fd);
    return {LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};
  }
  // Installed for the rest of the process.
  (void)filter.release();
  (void)sink.release();
  return {LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, file_opened};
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
  return initialise_once([&]() noexcept { return install_text_sink(config); });
}

LoggingOutcome init_callback_logging(const std::optional<std::string>& filter, KernelLogCallback callback,
                                     void* user_data) {
  return initialise_once([&]() noexcept { return install_callback_sink(filter, callback, user_data); });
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
