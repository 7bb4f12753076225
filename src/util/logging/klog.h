// The library's logging facade (namespace klog): one call per event with a level, a target, an
// explicit span context (coroutines hop threads, so no thread-local spans), a
// message and named fields. Each event carries the source file and line of
// its call, taken implicitly. The level check is inline in the caller: one
// relaxed atomic load and a branch refuse an event below every installed
// filter's levels, before anything is formatted or rendered.
//
//   klog::warn("Proxy password provided without username; password will be ignored");
//   klog::event(klog::Level::Debug, klog::kTarget, span.get(),
//               klog::format("{}: {} {}", kind, method, url), klog::kv("len", n));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kernel_error/error.h"
#if defined(QMK_LOOP_CHECKS)
#include "util/at_fork.h"
#endif

namespace quillmarsh {
namespace util::logging {}
// The facade's short name, used at every call site.
namespace klog = util::logging;
}  // namespace quillmarsh

namespace quillmarsh::util::logging {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

inline constexpr std::string_view kTarget = "quillmarsh::sql::kernel";

// A span with its fields, handed down explicitly. Spans nest through parent.
struct SpanContext {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::shared_ptr<const SpanContext> parent;
};

// One rendered field. Text values are written as they are; other values
// (numbers, booleans, errors, optionals) arrive in their debug rendering.
struct Field {
  std::string_view name;
  std::string value;
  bool is_text = true;
};

// Where an event was raised: the source file as the build named it and the
// line; "" and 0 when the event carries no location.
struct Location {
  const char* file = "";
  uint32_t line = 0;
};

struct Record {
  Level level;
  std::string_view target;
  const SpanContext* span;  // innermost enclosing span, may be null
  std::string_view message;
  std::span<const Field> fields;
  Location location;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the emitting thread, possibly from many threads at once, with
  // that thread's cancellation disabled.
  virtual void on_event(const Record& record) noexcept = 0;
};

namespace detail {
// One above Level::Error: no level passes.
inline constexpr uint8_t kLevelOff = 5;
static_assert(kLevelOff == static_cast<uint8_t>(Level::Error) + 1);
// The least severe level that anything installed may admit (kLevelOff while
// nothing is). Published with every change of what is installed; read
// relaxed, since it only lets the caller skip what enabled() would refuse.
extern constinit std::atomic<uint8_t> g_least_level;
// The installed route's own answer, for events that pass the level gate.
bool route_enabled(Level level, std::string_view target) noexcept;
}  // namespace detail

// False for an event below every installed filter's levels: the check each
// event makes first, inline in the caller.
[[gnu::always_inline]] inline bool level_may_pass(Level level) noexcept {
  return static_cast<uint8_t>(level) >= detail::g_least_level.load(std::memory_order_relaxed);
}

// True when an event at this level and target would reach a sink.
[[gnu::always_inline]] inline bool enabled(Level level, std::string_view target) noexcept {
  return level_may_pass(level) && detail::route_enabled(level, target);
}
// Hands an already-admitted event to the installed sink(s). A host's
// pthread_cancel of the thread meanwhile acts only after it returned. On
// the thread that forks, between the fork handler's steps, where it holds
// every lock of the handler (util/at_fork.h), the event is dropped.
void dispatch(const Record& record) noexcept;

// ---- fields ----
template <typename T>
struct KV {
  std::string_view name;
  const T& value;
};
template <typename T>
KV<T> kv(std::string_view name, const T& value) {
  return {name, value};
}

namespace detail {
template <typename T>
inline constexpr bool is_text_v = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
std::string render_value(const T& v, bool& is_text) {
  if constexpr (is_text_v<T>) {
    is_text = true;
    return std::string(std::string_view(v));
  } else if constexpr (is_optional<T>::value) {
    is_text = false;
    if (!v) return "None";
    bool inner = false;
    std::string s = render_value(*v, inner);
    return inner ? fmt::format("Some({:?})", s) : fmt::format("Some({})", s);
  } else if constexpr (std::is_same_v<T, bool>) {
    is_text = false;
    return v ? "true" : "false";
  } else {
    is_text = false;
    return fmt::format("{}", v);
  }
}

template <typename T>
Field render_field(const KV<T>& f) {
  Field out{f.name, {}, true};
  out.value = render_value(f.value, out.is_text);
  return out;
}
}  // namespace detail

// ---- messages: plain text or a format rendered only when enabled ----
//
// Both kinds carry the place of the call that wrote them, taken by default
// arguments where they are made. These are the compiler built-ins that
// std::source_location stands on: clang 14 with this standard library has
// no std::source_location.

// Anything a text can be read from without a copy.
template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

// A compile-time checked format string and the place of the call that wrote
// it.
template <typename... Args>
struct FormatAt {
  template <TextLike S>
  // NOLINTNEXTLINE(google-explicit-constructor)
  consteval FormatAt(const S& text, const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE())
      : string(text), location{file, line} {}

  fmt::format_string<Args...> string;
  Location location;
};

// A format and references to its arguments, rendered only when the event is
// admitted. It must not outlive its arguments: pass it straight to an event,
// or turn it into a std::string at once.
template <typename... Args>
struct LazyFormat {
  fmt::string_view fmt;
  std::tuple<const Args&...> args;
  Location location;

  std::string render() const {
    return std::apply([this](const auto&... a) { return fmt::vformat(fmt, fmt::make_format_args(a...)); }, args);
  }
  operator std::string() const { return render(); }  // NOLINT(google-explicit-constructor)
};
template <typename... Args>
LazyFormat<Args...> format(FormatAt<std::type_identity_t<Args>...> f, const Args&... args) {
  return {f.string, std::tuple<const Args&...>(args...), f.location};
}

// A plain-text message, made implicitly from any text at the call site. It
// refers to the text, which lives until the end of the call's full
// expression: a parameter, never stored.
struct Message {
  template <TextLike T>
  // NOLINTNEXTLINE(google-explicit-constructor)
  Message(const T& message_text, const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE()) noexcept
      : text(message_text), location{file, line} {}
  // A text raised elsewhere (a host binding's own event).
  Message(std::string_view message_text, Location at) noexcept : text(message_text), location(at) {}

  std::string_view text;
  Location location;
};

namespace detail {
inline std::string_view message_text(const Message& m, std::string&) { return m.text; }
template <typename... Args>
std::string_view message_text(const LazyFormat<Args...>& m, std::string& storage) {
  storage = m.render();
  return storage;
}

// The work of an event that passed the level gate, out of the caller's line.
template <typename M, typename... F>
[[gnu::noinline]] void emit(Level level, std::string_view target, const SpanContext* span, M message, KV<F>... fields) {
  if (!route_enabled(level, target)) return;
  std::string storage;
  const std::string_view text = message_text(message, storage);
  if constexpr (sizeof...(F) == 0) {
    dispatch(Record{level, target, span, text, {}, message.location});
  } else {
    const Field rendered[] = {render_field(fields)...};
    dispatch(Record{level, target, span, text, std::span<const Field>(rendered, sizeof...(F)), message.location});
  }
}

// Copies made from the members rather than of the objects: given the
// caller's temporaries themselves, the compiler builds them in memory before
// the gate; built from their members, they stay in registers until the
// event passed it.
inline Message fresh(const Message& m) noexcept { return Message(m.text, m.location); }
template <typename... A>
LazyFormat<A...> fresh(const LazyFormat<A...>& f) noexcept {
  return {f.fmt, f.args, f.location};
}
template <typename T>
KV<T> fresh(const KV<T>& f) noexcept {
  return {f.name, f.value};
}

template <typename M, typename... F>
[[gnu::always_inline]] inline void gated(Level level, std::string_view target, const SpanContext* span,
                                         const M& message, const KV<F>&... fields) {
#if defined(QMK_LOOP_CHECKS)
  // Checked whether or not the event is admitted: a log callback could fork
  // under a lock the fork handler takes.
  ::quillmarsh::util::at_fork::lock_check::nothing_held("an event logged", message.location.file,
                                                        message.location.line);
#endif
  if (level_may_pass(level)) [[unlikely]] {
    emit<M, F...>(level, target, span, fresh(message), fresh(fields)...);
  }
}
}  // namespace detail

// One event; the message is a text or a klog::format(...).
template <typename... F>
[[gnu::always_inline]] inline void event(Level level, std::string_view target, const SpanContext* span,
                                         const Message& message, const KV<F>&... fields) {
  detail::gated(level, target, span, message, fields...);
}
template <typename... A, typename... F>
[[gnu::always_inline]] inline void event(Level level, std::string_view target, const SpanContext* span,
                                         const LazyFormat<A...>& message, const KV<F>&... fields) {
  detail::gated(level, target, span, message, fields...);
}

// The shorthands klog::debug, info, warn and error: events under the
// library's target, outside any span.
struct Shorthand {
  Level level;

  template <typename... F>
  [[gnu::always_inline]] void operator()(const Message& m, const KV<F>&... f) const {
    detail::gated(level, kTarget, nullptr, m, f...);
  }
  template <typename... A, typename... F>
  [[gnu::always_inline]] void operator()(const LazyFormat<A...>& m, const KV<F>&... f) const {
    detail::gated(level, kTarget, nullptr, m, f...);
  }
};
inline constexpr Shorthand debug{Level::Debug};
inline constexpr Shorthand info{Level::Info};
inline constexpr Shorthand warn{Level::Warn};
inline constexpr Shorthand error{Level::Error};

// ---- installation (used by the logging set-up and by tests) ----

// A compiled filter: decides per level and target. Immutable once published.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // The least severe level enabled() admits for any target, as a Level's
  // value (detail::kLevelOff when it admits none): the facade's level gate.
  virtual uint8_t least_level() const noexcept = 0;
};

namespace detail {
// Publishes the process's subscriber; both must stay alive for the process's
// life. The first subscriber stays: returns false, and changes nothing, when
// a subscriber or a plain logger is already installed or an argument is null.
bool install_subscriber(const Filter* filter, Sink* sink) noexcept;
bool subscriber_installed() noexcept;

// Test support (tests/support/log_capture.h): while switched on, `observer`
// sees every event whatever the filters say, besides the installed
// subscriber or plain logger. One observer per process, alive until it ends:
// the first one given stays and a different one is refused (false). Null
// switches it off; events already in flight may still reach it.
bool set_observer(Sink* observer) noexcept;
}  // namespace detail

// ---- plain records, for a host bridge (the Python module's logging) ----

// An event flattened to one text: the message, then " name=value" per field
// with text values quoted and escaped, other values in their debug rendering.
// Spans are not included.
struct PlainRecord {
  Level level;
  std::string_view target;
  std::string_view text;
  Location location;
};

// Receives every event while no subscriber is installed. enabled() is asked
// before the event is formatted, so it decides cheaply what the host wants.
// Both are called on the emitting thread, with no lock of the facade held;
// log() with the thread's cancellation disabled.
class PlainLogger {
 public:
  virtual ~PlainLogger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void log(const PlainRecord& record) noexcept = 0;
};

// Installs the process's one plain logger, which must stay alive for the
// process's life. Returns false, and changes nothing, when a subscriber or a
// plain logger is already installed or the argument is null. A subscriber
// installed later is refused in turn, so events never reach both.
bool install_plain_logger(PlainLogger* logger) noexcept;
bool plain_logger_installed() noexcept;

// The text a plain logger receives for this event.
std::string plain_text(const Record& record);

}  // namespace quillmarsh::util::logging
