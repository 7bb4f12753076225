#include "c_abi/handles.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "util/at_fork.h"

namespace quillmarsh::c_abi {
namespace {

struct Registry {
  // Taken by the fork handler: a child's first handle must not wait for a
  // thread of the parent that was making or releasing one.
  util::at_fork::ProcessLock mu{util::at_fork::Place::Handles};
  std::unordered_map<const void*, HandleKind> live;
};

// Never destroyed: hosts may release handles from static destructors.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Made when the library is loaded, never by a first call: a fork while
// another thread makes it would leave the child waiting for it for ever.
[[maybe_unused]] const bool g_registry_made = (registry(), true);

std::string_view kind_name(HandleKind kind) {
  switch (kind) {
    case HandleKind::Config: return "session configuration";
    case HandleKind::Session: return "session";
    case HandleKind::Statement: return "statement";
    case HandleKind::Canceller: return "statement canceller";
    case HandleKind::Executed: return "executed statement";
    case HandleKind::Stream: return "result stream";
  }
  return "kernel";
}

}  // namespace

void register_handle(const void* handle, HandleKind kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live[handle] = kind;
}

bool handle_is(const void* handle, HandleKind kind) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.live.find(handle);
  return it != r.live.end() && it->second == kind;
}

bool unregister_handle(const void* handle, HandleKind kind) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.live.find(handle);
  if (it == r.live.end() || it->second != kind) return false;
  r.live.erase(it);
  return true;
}

std::string dead_handle_message(std::string_view subject, HandleKind kind) {
  return fmt::format("{} is not a live {} handle (released already, or a handle of another kind)", subject,
                     kind_name(kind));
}

}  // namespace quillmarsh::c_abi
