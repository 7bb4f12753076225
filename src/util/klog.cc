/*
 * Routes log events through three process-wide atomic pointers: a filter with its sink, and a
 * capture sink that takes events whatever the filter says. enabled() tells whether an event has a
 * taker, and dispatch() reads the pointers anew, without a lock, and delivers. While capturing is
 * on, events are also copied into one mutex-guarded list that the Capture accessors read. Capture
 * objects share that list and the on/off switch.
 */
#include "util/klog.h"

#include <atomic>
#include <mutex>

namespace quillmarsh::klog {
namespace {

std::atomic<const Filter*> g_filter{nullptr};
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Sink*> g_capture{nullptr};

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

bool enabled(Level level, std::string_view target) noexcept {
  if (g_capture.load(std::memory_order_acquire) != nullptr) return true;
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr && f->enabled(level, target);
}

void dispatch(const Record& record) noexcept {
  if (Sink* c = g_capture.load(std::memory_order_acquire)) c->on_event(record);
  // Asked again because enabled() also says true for an active capture alone; an event the filter
  // refuses must not reach the installed sink.
  const Filter* f = g_filter.load(std::memory_order_acquire);
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (f != nullptr && s != nullptr && f->enabled(record.level, record.target)) s->on_event(record);
}

namespace detail {
void install_subscriber(const Filter* filter, Sink* sink) noexcept {
  // The sink goes first: a reader that acquires the new filter then also sees its sink.
  g_sink.store(sink, std::memory_order_release);
  g_filter.store(filter, std::memory_order_release);
}
bool subscriber_installed() noexcept { return g_filter.load(std::memory_order_acquire) != nullptr; }
}  // namespace detail

// ---- Capture ----

const std::string* CapturedEvent::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {
// Process-wide and never freed, so an event in flight on another thread never
// touches a destroyed sink when a Capture ends.
struct CaptureSink final : Sink {
  mutable std::mutex mu;
  std::vector<CapturedEvent> events;

  void on_event(const Record& r) noexcept override {
    // on_event is noexcept, so a failed allocation has to end here; that event is then missing
    // from the list.
    try {
      CapturedEvent e{r.level, std::string(r.target), std::string(r.message), {}, {}};
      for (const auto& f : r.fields) e.fields.emplace_back(std::string(f.name), f.value);
      if (r.span != nullptr) e.span_name = r.span->name;
      // Taken only once the copy is built, which keeps the locked section to one append.
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    } catch (...) {
    }
  }
};

CaptureSink& capture_sink() {
  static auto* sink = new CaptureSink();
  return *sink;
}
}  // namespace

Capture::Capture() {
  // Emptied before the sink is published, so the clear cannot drop an event this capture lets in.
  clear();
  g_capture.store(&capture_sink(), std::memory_order_release);
}
Capture::~Capture() { g_capture.store(nullptr, std::memory_order_release); }

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(capture_sink().mu);
  return capture_sink().events;
}

// Looks at the message only, not at the fields; an empty text matches every event.
std::vector<CapturedEvent> Capture::matching(std::string_view text) const {
  std::vector<CapturedEvent> out;
  std::lock_guard lock(capture_sink().mu);
  for (const auto& e : capture_sink().events) {
    if (e.message.find(text) != std::string::npos) out.push_back(e);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(capture_sink().mu);
  capture_sink().events.clear();
}

}  // namespace quillmarsh::klog
