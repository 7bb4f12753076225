// The library's logging facade (namespace klog): one call per event with a level, a target, an
// explicit span context (coroutines hop threads, so no thread-local spans), a
// message and named fields. The level check runs first and costs one atomic
// load when nothing is installed; formatting happens only for enabled events.
//
//   klog::warn("Proxy password provided without username; password will be ignored");
//   klog::event(klog::Level::Debug, klog::kTarget, span.get(),
//               klog::format("{}: {} {}", kind, method, url), klog::kv("len", n));
#pragma once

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

struct Record {
  Level level;
  std::string_view target;
  const SpanContext* span;  // innermost enclosing span, may be null
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the emitting thread, possibly from many threads at once.
  virtual void on_event(const Record& record) noexcept = 0;
};

// True when an event at this level and target would reach a sink.
bool enabled(Level level, std::string_view target) noexcept;
// Hands an already-admitted event to the installed sink(s).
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
template <typename... Args>
struct LazyFormat {
  fmt::string_view fmt;
  std::tuple<const Args&...> args;
  std::string render() const {
    return std::apply([this](const auto&... a) { return fmt::vformat(fmt, fmt::make_format_args(a...)); },
                      args);
  }
};
template <typename... Args>
LazyFormat<Args...> format(fmt::format_string<Args...> f, const Args&... args) {
  return {f, std::tuple<const Args&...>(args...)};
}

namespace detail {
inline std::string_view message_text(std::string_view m, std::string&) { return m; }
template <typename... Args>
std::string_view message_text(const LazyFormat<Args...>& m, std::string& storage) {
  storage = m.render();
  return storage;
}
}  // namespace detail

template <typename M, typename... F>
void event(Level level, std::string_view target, const SpanContext* span, const M& message,
           const KV<F>&... fields) {
  if (!enabled(level, target)) return;
  std::string storage;
  const std::string_view text = detail::message_text(message, storage);
  if constexpr (sizeof...(F) == 0) {
    dispatch(Record{level, target, span, text, {}});
  } else {
    const Field rendered[] = {detail::render_field(fields)...};
    dispatch(Record{level, target, span, text, std::span<const Field>(rendered, sizeof...(F))});
  }
}

// Shorthands under the library's target, outside any span.
template <typename M, typename... F>
void debug(const M& m, const KV<F>&... f) { event(Level::Debug, kTarget, nullptr, m, f...); }
template <typename M, typename... F>
void info(const M& m, const KV<F>&... f) { event(Level::Info, kTarget, nullptr, m, f...); }
template <typename M, typename... F>
void warn(const M& m, const KV<F>&... f) { event(Level::Warn, kTarget, nullptr, m, f...); }
template <typename M, typename... F>
void error(const M& m, const KV<F>&... f) { event(Level::Error, kTarget, nullptr, m, f...); }

// ---- installation (used by the logging set-up and by tests) ----

// A compiled filter: decides per level and target. Immutable once published.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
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
};

// Receives every event while no subscriber is installed. enabled() is asked
// before the event is formatted, so it decides cheaply what the host wants.
// Both are called on the emitting thread, with no lock of the facade held.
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
