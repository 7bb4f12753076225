/*
 * Turns an optional filter directive and a choice of sink into one installed log subscriber, and
 * keeps what came of it in a process-wide cell. init_logging and init_callback_logging both go
 * through initialise_once, so whichever runs first installs its sink, and later calls of either
 * kind get the stored outcome. From then on the filter judges level and target, and the sink
 * either writes a formatted line to a descriptor or builds strings for the host callback. The two
 * error functions judge an outcome against one request and use nothing but their arguments.
 */
#include "telemetry/logging.h"

#include "c_abi/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/text.h"

namespace quillmarsh::telemetry::logging {
namespace {

constexpr std::string_view kLogFileName = "quillmarsh-sql-kernel.log";
constexpr uint8_t kOff = 5;  // one above Level::Error

// ---- filter parsing ----

constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint8_t> parse_level(std::string_view s) noexcept {
  // The position is the result, and EnvFilter::enabled compares it with the numeric klog::Level.
  // The order must stay that of the enumeration, with off last at kOff: "warn" gives 3, "OFF"
  // gives 5.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (uint8_t i = 0; i < std::size(kNames); ++i) {
    if (util::iequals_ascii(s, kNames[i])) return i;
  }
  return std::nullopt;
}

// The caller trims only the ends, so an inner blank still fails here: "a b=info" is malformed.
// "=debug" fails on its empty target, and "a[x]=debug" on the brackets instead of becoming an odd
// target name.
bool valid_target(std::string_view t) noexcept {
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    return is_ascii_space(c) || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
  });
}

// "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool covers(std::string_view prefix, std::string_view target) noexcept {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// ---- writing ----

void write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    // write may take only part of the line, say 40 of 100 bytes; the loop then goes on with the
    // other 60.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool no_color() noexcept {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

namespace ansi {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(klog::Level level) noexcept {
  switch (level) {
    case klog::Level::Trace: return "\x1b[35m";
    case klog::Level::Debug: return "\x1b[34m";
    case klog::Level::Info: return "\x1b[32m";
    case klog::Level::Warn: return "\x1b[33m";
    case klog::Level::Error: return "\x1b[31m";
  }
  return "";
}
}  // namespace ansi

using Buffer = fmt::memory_buffer;

void put(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void put_styled(Buffer& out, bool colour, std::string_view style, std::string_view s) {
  // The reset ends all styles at once, so styled pieces must not be nested: the inner reset would
  // strip the outer style from what follows.
  if (colour) put(out, style);
  put(out, s);
  if (colour) put(out, ansi::kReset);
}

// RFC 3339 in UTC with microseconds: 2024-05-01T12:34:56.123456Z.
void put_timestamp(Buffer& out) {
  using namespace std::chrono;
  // Date and time of day come from this single reading, so they cannot disagree around midnight.
  // Rounding to microseconds also makes subseconds() count microseconds, which the six-digit field
  // relies on.
  const auto now = floor<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                 hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Outermost first: "outer{a=1}:inner{b=2}".
void put_spans(Buffer& out, const klog::SpanContext& span, bool colour) {
  if (span.parent != nullptr) {
    put_spans(out, *span.parent, colour);
    put(out, ":");
  }
  put_styled(out, colour, ansi::kBold, span.name);
  if (span.fields.empty()) return;
  put(out, "{");
  bool first = true;
  for (const auto& [name, value] : span.fields) {
    if (!first) put(out, " ");
    first = false;
    put(out, name);
    put(out, "=");
    put(out, value);
  }
  put(out, "}");
}

// One event as one line:
//   2024-05-01T12:34:56.123456Z  WARN kernel.session{session_id=abc}: creating session host="h" n=3
// Text field values are quoted and escaped, so a value cannot break the line
// or pass for another field.
void format_line(Buffer& out, const klog::Record& r, bool colour) {
  if (colour) put(out, ansi::kDim);
  put_timestamp(out);
  if (colour) put(out, ansi::kReset);
  put(out, " ");
  const std::string_view name = klog::level_name(r.level);
  // Right-aligns the name in five columns: "WARN" has 4 letters, so substr(4) leaves one blank.
  // The padding stays outside the colour codes, and the size check keeps substr from throwing on a
  // longer name.
  if (name.size() < 5) put(out, std::string_view("     ").substr(name.size()));
  put_styled(out, colour, ansi::level_colour(r.level), name);
  put(out, " ");
  if (r.span != nullptr) {
    put_spans(out, *r.span, colour);
    put(out, ": ");
  }
  put(out, r.message);
  bool first = r.message.empty();
  for (const klog::Field& f : r.fields) {
    if (!first) put(out, " ");
    first = false;
    put_styled(out, colour, ansi::kItalic, f.name);
    put_styled(out, colour, ansi::kDim, "=");
    if (f.is_text) {
      put(out, util::quote(f.value));
    } else {
      put(out, f.value);
    }
  }
  put(out, "\n");
}

// Formats outside the lock and writes each line with one write(2), so lines
// from concurrent events never interleave and appends land whole.
class TextSink final : public klog::Sink {
 public:
  TextSink(int fd, bool colour) noexcept : fd_(fd), colour_(colour) {}

  void on_event(const klog::Record& record) noexcept override {
    try {
      Buffer line;
      format_line(line, record, colour_);
      std::lock_guard lock(mu_);
      write_all(fd_, line.data(), line.size());
    } catch (...) {
      // Out of memory while formatting: the line is lost, the caller is not.
    }
  }

 private:
  // Not closed by the sink: install_text_sink closes a log file when installation is refused, and
  // an installed sink keeps it until the process ends.
  const int fd_;
  const bool colour_;
  std::mutex mu_;
};

// ---- the once-cell ----

struct OnceCell {
  // once picks the thread that fills value; filled tells readers that did not go through call_once
  // that value is complete. Nothing writes value after that, so it is copied without a lock.
  std::once_flag once;
  std::atomic<bool> filled{false};
  LoggingOutcome value;
};

// Filled at most once, by the first initialiser, and kept until the process
// ends. Constant-initialised, so loading the library runs no code for it.
constinit OnceCell LOGGING_INITIALIZED;

template <typename Body>
LoggingOutcome initialise_once(Body&& body) {
  // The body never throws: a throwing call_once body would be run again by the
  // next caller, and the outcome must be decided exactly once.
  std::call_once(LOGGING_INITIALIZED.once, [&]() noexcept {
    // Must come before the store to filled. The release store pairs with the acquire load in
    // logging_outcome; in the other order a reader could copy a half-written outcome.
    LOGGING_INITIALIZED.value = body();
    LOGGING_INITIALIZED.filled.store(true, std::memory_order_release);
  });
  // call_once returns only after the winning initialiser has finished, on whichever thread it ran,
  // so this plain read sees the full value.
  return LOGGING_INITIALIZED.value;
}

// A directive is used whole or not at all: "info,bogus" does not keep its info part but falls back
// to default_env_filter.
EnvFilter build_filter(const std::optional<std::string>& directive) {
  if (directive) {
    if (auto parsed = EnvFilter::parse(*directive)) return *std::move(parsed);
  }
  return default_env_filter();
}

LoggingOutcome install_text_sink(const LogConfig& config) noexcept {
  // Filter and sink stay in unique_ptrs until the subscriber is accepted, so a refused
  // installation frees both.
  auto filter = std::make_unique<EnvFilter>(build_filter(config.filter));
  bool file_opened = true;
  int fd = STDERR_FILENO;
  if (config.file) {
    const std::string path = resolve_log_file(*config.file);
    int err = EINVAL;  // a path with an interior NUL names no file
    // c_str() ends at the first NUL for open, which would otherwise create a file under the
    // shortened name.
    if (path.find('\0') == std::string::npos) {
      // O_APPEND puts each write at the current end of the file, also when other processes log to
      // it. O_CLOEXEC keeps the descriptor out of programs the host executes, and the umask
      // narrows mode 0666.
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
  if (!klog::detail::install_subscriber(filter.get(), sink.get())) {
    // stderr belongs to the whole process and must stay open; only a descriptor opened above is
    // closed.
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
  if (!klog::detail::install_subscriber(filter.get(), layer.get())) {
    return {LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};
  }
  (void)filter.release();
  (void)layer.release();
  // Both pointers are kept so that init_callback_logging_error can tell a repeat of this request
  // from a different one.
  return {LoggingOutcomeKind::Callback, callback, user_data, true};
}

// ---- callback sink ----

// Set while this thread is inside the callback sink; events raised meanwhile
// on the same thread are dropped.
constinit thread_local bool IN_CALLBACK = false;

const char* lower_level_name(klog::Level level) noexcept {
  switch (level) {
    case klog::Level::Trace: return "trace";
    case klog::Level::Debug: return "debug";
    case klog::Level::Info: return "info";
    case klog::Level::Warn: return "warn";
    case klog::Level::Error: return "error";
  }
  return "error";
}

Error internal_error(std::string_view text) { return Error::internal().with_message(text); }

}  // namespace

// ---- EnvFilter ----

std::optional<EnvFilter> EnvFilter::parse(std::string_view directives) {
  EnvFilter f;
  bool any = false;
  std::optional<uint8_t> bare;
  while (true) {
    const size_t comma = directives.find(',');
    const std::string_view item = trim_ascii(directives.substr(0, comma));
    // Empty items are skipped, so "debug," and "a=info,,b=warn" parse. Text of nothing but commas
    // and blanks leaves any false and is refused below.
    if (!item.empty()) {
      any = true;
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        bare = *level;
      } else {
        const std::string_view target = trim_ascii(item.substr(0, eq));
        auto level = parse_level(trim_ascii(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // A later directive for the same target replaces an earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.directives_.end()) {
          same->min_level = *level;
        } else {
          f.directives_.push_back(Directive{std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Without a bare level, a target that no directive covers gets nothing: "a=info" refuses even
  // errors from "b".
  f.default_min_ = bare.value_or(kOff);
  // enabled stops at the first directive that covers the target, so longer ones must come first.
  // Two different targets of equal length cannot both be prefixes of one name, so their order is
  // irrelevant.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Has to take in the default as well as the directives; a value above any of them would make the
  // quick check in enabled refuse events that should pass.
  f.most_verbose_ = f.default_min_;
  for (const auto& d : f.directives_) f.most_verbose_ = std::min(f.most_verbose_, d.min_level);
  return f;
}

bool EnvFilter::enabled(klog::Level level, std::string_view target) const noexcept {
  const auto lv = static_cast<uint8_t>(level);
  if (lv < most_verbose_) return false;  // the usual fate of a debug event
  for (const auto& d : directives_) {
    // The first match decides alone, even when it refuses. With "a::b=debug,a=error,info", a debug
    // event from a::b::c passes (1 >= 1), a warning from a::x is refused (3 < 4), and an info
    // event from z reaches the default and passes (2 >= 2).
    if (covers(d.target, target)) return lv >= d.min_level;
  }
  return lv >= default_min_;
}

EnvFilter default_env_filter() {
  if (const char* env = std::getenv("QUILLMARSH_LOG")) {
    if (auto parsed = EnvFilter::parse(env)) return *std::move(parsed);
  }
  return *EnvFilter::parse(std::string(klog::kTarget) + "=warn");
}

// ---- set-up ----

LoggingOutcome init_logging(const LogConfig& config) {
  return initialise_once([&]() noexcept { return install_text_sink(config); });
}

LoggingOutcome init_callback_logging(const std::optional<std::string>& filter, KernelLogCallback callback,
                                     void* user_data) {
  return initialise_once([&]() noexcept { return install_callback_sink(filter, callback, user_data); });
}

std::optional<LoggingOutcome> logging_outcome() noexcept {
  // While the first initialiser is still running this returns nothing instead of waiting, unlike
  // the init functions.
  if (!LOGGING_INITIALIZED.filled.load(std::memory_order_acquire)) return std::nullopt;
  return LOGGING_INITIALIZED.value;
}

std::string resolve_log_file(std::string_view path) {
  std::string out(path);
  // The empty check must come first, since back() on an empty view is undefined. A trailing slash
  // is enough; the directory need not exist.
  if (!path.empty() && path.back() == '/') return out.append(kLogFileName);
  std::error_code ec;
  // With an error_code a path that does not exist counts as no directory instead of throwing, so
  // the name of a new file passes through unchanged.
  if (std::filesystem::is_directory(std::filesystem::path(out), ec)) {
    out += '/';
    return out.append(kLogFileName);
  }
  return out;
}

ResolvedLogLevel resolve_log_level(const char* level) {
  if (level == nullptr) return {};
  const std::string_view text(level);
  if (!util::is_valid_utf8(text)) return {};
  // Tested before a directive is built: "quillmarsh::sql::kernel=off" would parse, and would take
  // the one subscriber slot with a filter that passes nothing.
  if (text.size() == 3 && util::iequals_ascii(text, "off")) return {true, std::nullopt};
  // Lower-casing ASCII letters is enough: only ASCII level names parse.
  return {false, std::string(klog::kTarget) + "=" + util::ascii_lower(text)};
}

std::optional<Error> init_logging_error(const LoggingOutcome& outcome) {
  switch (outcome.kind) {
    case LoggingOutcomeKind::FileOrStderr:
      // An earlier text sink satisfies the request even if it was set up for another file or
      // level, because the outcome records only whether its own file opened.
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
      // The same function with another user_data is a different sink, since the host would receive
      // its events with the earlier pointer.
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

// ---- callback sink ----

void CallbackMessageVisitor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") {
    message_.assign(value);
  } else {
    push_field(name, value);
  }
}

void CallbackMessageVisitor::record_debug(std::string_view name, std::string_view value) {
  record_str(name, value);
}

// Values go in without quotes or escapes, unlike in format_line: host="h" there is host=h here.
void CallbackMessageVisitor::push_field(std::string_view name, std::string_view value) {
  if (!fields_.empty()) fields_ += ' ';
  fields_.append(name);
  fields_ += '=';
  fields_.append(value);
}

// Moves the strings out, so a visitor is finished once. "creating session" with host=h and n=3
// gives "creating session host=h n=3"; the early returns avoid a stray blank when either part is
// empty.
std::string CallbackMessageVisitor::finish() && {
  if (message_.empty()) return std::move(fields_);
  if (fields_.empty()) return std::move(message_);
  message_ += ' ';
  message_ += fields_;
  return std::move(message_);
}

void CallbackLogLayer::on_event(const klog::Record& record) noexcept {
  if (callback_ == nullptr) return;
  // A nested event leaves the flag set for the outer call to clear.
  if (std::exchange(IN_CALLBACK, true)) return;
  // Constructed only after the nested check, so just the call that set the flag clears it, on
  // every way out including an exception.
  struct Clear {
    ~Clear() { IN_CALLBACK = false; }
  } clear;
  try {
    CallbackMessageVisitor visitor;
    visitor.record_str("message", record.message);
    for (const klog::Field& f : record.fields) {
      if (f.is_text) {
        visitor.record_str(f.name, f.value);
      } else {
        visitor.record_debug(f.name, f.value);
      }
    }
    // Both strings must stay alive until the callback returns, as it gets pointers into them.
    const std::string target = c_abi::to_cstring_lossy(record.target);
    const std::string message = c_abi::to_cstring_lossy(std::move(visitor).finish());
    callback_(lower_level_name(record.level), target.c_str(), message.c_str(), user_data_);
  } catch (...) {
    // Out of memory while building the texts: the event is lost.
  }
}

}  // namespace quillmarsh::telemetry::logging
