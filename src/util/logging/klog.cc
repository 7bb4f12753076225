#include "util/logging/klog.h"

#include <atomic>
#include <mutex>

#include "util/at_fork.h"
#include "util/cancel_deferred.h"
#include "util/text.h"

namespace quillmarsh::util::logging {

constinit std::atomic<uint8_t> detail::g_least_level{detail::kLevelOff};

namespace {

// Where events go. A route never changes once published; installing a
// subscriber or a plain logger, or switching the test observer on or off,
// publishes another one (and the level gate with it), so an event past the
// gate reads one atomic pointer and nothing else, and a null route (nothing
// installed) drops the event right there.
struct Route {
  const Filter* filter = nullptr;  // with sink: the kernel subscriber
  Sink* sink = nullptr;
  PlainLogger* plain = nullptr;  // set only when no subscriber is installed
  Sink* capture = nullptr;       // the test observer, sees every event
};

enum Base : int { kNothing = 0, kSubscriber = 1, kPlain = 2 };

// One route per (installed base, observer on/off). The base leaves kNothing
// at most once and the observer is set at most once, so every slot is
// written before it is first published and never again: readers need no
// lock.
constinit Route g_routes[3][2] = {};
constinit std::atomic<const Route*> g_route{nullptr};

// Guards g_base, g_capture_on and slot writes. Taken by the fork handler.
at_fork::ProcessLock g_mu{at_fork::Place::LogRoute};
constinit Base g_base = kNothing;
constinit bool g_capture_on = false;
constinit Sink* g_observer = nullptr;

// The observer sees every event and a plain logger decides per event, so
// only a subscriber's filter lets the gate refuse levels.
uint8_t least_level(const Route* r) noexcept {
  if (r == nullptr) return detail::kLevelOff;
  if (r->capture != nullptr || r->sink == nullptr) return 0;
  return r->filter->least_level();
}

void publish_locked() noexcept {
  const Route* r = (g_base == kNothing && !g_capture_on) ? nullptr : &g_routes[g_base][g_capture_on ? 1 : 0];
  g_route.store(r, std::memory_order_release);
  detail::g_least_level.store(least_level(r), std::memory_order_relaxed);
}

bool install_base_locked(Base base, const Route& route) noexcept {
  if (g_base != kNothing) return false;
  g_routes[base][0] = route;
  g_routes[base][1] = route;
  g_routes[base][1].capture = g_observer;
  g_base = base;
  publish_locked();
  return true;
}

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

bool detail::route_enabled(Level level, std::string_view target) noexcept {
  const Route* r = g_route.load(std::memory_order_acquire);
  if (r == nullptr) return false;
  if (r->capture != nullptr) return true;
  if (r->sink != nullptr) return r->filter->enabled(level, target);
  return r->plain != nullptr && r->plain->enabled(level, target);
}

void dispatch(const Record& record) noexcept {
  const Route* r = g_route.load(std::memory_order_acquire);
  if (r == nullptr) return;
  // On the thread that forks, between the fork handler's steps (a host's
  // fork handler releasing or exporting), the thread holds every lock of
  // the handler: no host callback may run there, and a text sink's line
  // lock is one the handler leaves alone, which a thread gone in the child
  // may hold for ever. The record is dropped.
  if (at_fork::forking_thread()) [[unlikely]]
    return;
  // Delivery may reach a cancellation point (the text sink's write(2), any
  // I/O of a host's callback or logging bridge) in frames that are noexcept:
  // a host's pthread_cancel acting there would end the process. It waits
  // for the thread's next cancellation point after the record is out.
  const util::CancelDeferred deferred;
  // A host callback (the C log callback, a binding's bridge) may fork on a
  // thread of the library: a child it returns in ends here, never going back
  // to the parent's work this thread was doing.
  const at_fork::HostCallback host_code;
  if (r->capture != nullptr) r->capture->on_event(record);
  // The filters are asked again: the observer admits everything, and the route
  // may have changed since enabled() looked.
  if (r->sink != nullptr) {
    if (r->filter->enabled(record.level, record.target)) r->sink->on_event(record);
  } else if (r->plain != nullptr && r->plain->enabled(record.level, record.target)) {
    try {
      const std::string text = plain_text(record);
      r->plain->log(PlainRecord{record.level, record.target, text, record.location});
    } catch (...) {
      // Out of memory while flattening: the event is lost, the caller is not.
    }
  }
}

std::string plain_text(const Record& record) {
  std::string out(record.message);
  for (const Field& f : record.fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    out += f.is_text ? util::quote(f.value) : f.value;
  }
  return out;
}

namespace detail {
bool install_subscriber(const Filter* filter, Sink* sink) noexcept {
  if (filter == nullptr || sink == nullptr) return false;
  std::lock_guard lock(g_mu);
  return install_base_locked(kSubscriber, Route{filter, sink, nullptr, nullptr});
}
bool subscriber_installed() noexcept {
  std::lock_guard lock(g_mu);
  return g_base == kSubscriber;
}
}  // namespace detail

bool install_plain_logger(PlainLogger* logger) noexcept {
  if (logger == nullptr) return false;
  std::lock_guard lock(g_mu);
  return install_base_locked(kPlain, Route{nullptr, nullptr, logger, nullptr});
}

bool plain_logger_installed() noexcept {
  std::lock_guard lock(g_mu);
  return g_base == kPlain;
}

bool detail::set_observer(Sink* observer) noexcept {
  std::lock_guard lock(g_mu);
  if (observer == nullptr) {
    g_capture_on = false;
    publish_locked();
    return true;
  }
  if (g_observer != nullptr && g_observer != observer) return false;
  if (g_observer == nullptr) {
    g_observer = observer;
    // The observer slots of bases not yet installed are written when they
    // are; the installed base's slot gets its observer before publication.
    for (auto& slots : g_routes) {
      if (&slots == &g_routes[kNothing] || &slots == &g_routes[g_base]) slots[1].capture = observer;
    }
  }
  g_capture_on = true;
  publish_locked();
  return true;
}

}  // namespace quillmarsh::util::logging
