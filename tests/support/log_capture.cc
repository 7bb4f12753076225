/*
 * Copies log events into one process-wide list while a LogCapture is installed as the observer.
 * Threads that log append through on_event and tests read copies through events() and matching(),
 * all under one mutex. The list outlives each capture, so a new one starts by emptying it.
 */
#include "support/log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quillmarsh::testing {
namespace {

// Process-wide and never freed, so an event in flight on another thread never
// touches a destroyed sink when a capture ends.
struct CaptureSink final : klog::Sink {
  mutable std::mutex mu;
  std::vector<CapturedEvent> events;

  void on_event(const klog::Record& r) noexcept override {
    // An exception leaving a noexcept function would end the program, so an event that cannot be
    // copied is dropped.
    try {
      CapturedEvent e{r.level, std::string(r.target), std::string(r.message), {}, {}};
      for (const auto& f : r.fields) e.fields.emplace_back(std::string(f.name), f.value);
      if (r.span != nullptr) e.span_name = r.span->name;
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    } catch (...) {
    }
  }
};

CaptureSink& the_sink() {
  static auto* sink = new CaptureSink();
  return *sink;
}

}  // namespace

// Returns the first match, or null; the pointer is valid only while this event lives.
const std::string* CapturedEvent::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

LogCapture::LogCapture() {
  // Cleared before installing, since clearing afterwards could lose events already recorded.
  clear();
  if (!klog::detail::set_observer(&the_sink())) {
    std::fprintf(stderr, "LogCapture: another log observer is installed\n");
    std::abort();
  }
}

LogCapture::~LogCapture() { klog::detail::set_observer(nullptr); }

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(the_sink().mu);
  return the_sink().events;
}

std::vector<CapturedEvent> LogCapture::matching(std::string_view text) const {
  std::vector<CapturedEvent> out;
  std::lock_guard lock(the_sink().mu);
  for (const auto& e : the_sink().events) {
    if (e.message.find(text) != std::string::npos) out.push_back(e);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(the_sink().mu);
  the_sink().events.clear();
}

}  // namespace quillmarsh::testing
