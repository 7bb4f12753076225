#include "telemetry/registry.h"

#include <boost/asio/co_spawn.hpp>

#include "telemetry/executor.h"
#include "util/logging/klog.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::telemetry {

namespace asio = boost::asio;

namespace {

// What an explicit release does after setting the flag, for a lease that is
// already gone: everything it needs is owned by the frame.
asio::awaitable<void> finish_dropped_lease(std::string host, std::shared_ptr<TelemetryClient> client,
                                           TelemetryClientManager* manager) {
  co_await client->flush_bounded();
  client.reset();
  co_await manager->release(std::move(host));
}

}  // namespace

TelemetryClientLease::~TelemetryClientLease() {
  if (released_.exchange(true)) return;
  if (client_->inherited()) return;  // the parent's hold, counted and given back there
  try {
    if (util::runtime::inside_runtime()) {
      // Not on the dropping runtime, which may be shutting down: the
      // telemetry executor outlives every session.
      asio::co_spawn(telemetry_executor(), finish_dropped_lease(host_, client_, manager_), [](std::exception_ptr e) {
        if (!e) return;
        const Error err = util::runtime::detail::escaped_exception(e);
        klog::event(klog::Level::Debug, kExporterLogTarget, nullptr, "telemetry lease release failed",
                    klog::kv("error", err.message));
      });
    } else {
      // No runtime to run a flush on: hand the hold back and let whatever
      // this returns go. Queued records of a last lease are lost.
      manager_->release_ref(host_);
    }
  } catch (...) {
    // A destructor must not throw; the worst outcome is a registry entry that
    // outlives its sessions.
  }
}

asio::awaitable<void> TelemetryClientLease::release() {
  if (released_.exchange(true)) co_return;
  // A forked child neither waits for the parent's upload nor changes the
  // parent's count.
  if (client_->inherited()) co_return;
  // A release abandoned during its flush (its caller cancelled) still gives
  // the hold back, or the host's entry would outlive every session.
  struct HandBackOnUnwind {
    TelemetryClientManager* manager;
    const std::string* host;
    bool armed = true;
    ~HandBackOnUnwind() {
      if (!armed) return;
      try {
        manager->release_ref(*host);
      } catch (...) {
      }
    }
  } hand_back{manager_, &host_};
  co_await client_->flush_bounded();
  hand_back.armed = false;
  co_await manager_->release(host_);
}

TelemetryClientManager& TelemetryClientManager::global() {
  // Leaked: leases may be dropped on any thread while the process exits.
  static auto* manager = new TelemetryClientManager();
  return *manager;
}

Result<std::unique_ptr<TelemetryClientLease>> TelemetryClientManager::get_or_create(
    const std::string& host, const TelemetryConfig& settings, std::shared_ptr<TelemetryExporter> exporter) {
  std::shared_ptr<TelemetryClient> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(host);
    if (it != clients_.end() && !it->second.client->inherited()) {
      ++it->second.ref_count;
      client = it->second.client;
    } else {
      // Created under the lock, so two sessions opening at once for a new
      // host get one client.
      KERNEL_ASSIGN_OR_RETURN(client, TelemetryClient::create(settings, std::move(exporter)));
      if (it == clients_.end()) {
        clients_.emplace(host, TelemetryClientHolder{client, 1});
      } else {
        // The parent's client, with its queue and the upload it may have in
        // flight, stays as it is: its destruction would reach the parent's
        // loop, which runs no thread here.
        util::runtime::keep_reachable(new std::shared_ptr<TelemetryClient>(std::move(it->second.client)));
        it->second = TelemetryClientHolder{client, 1};
      }
    }
  }
  // An unused exporter is released here, outside the lock.
  exporter.reset();
  return std::make_unique<TelemetryClientLease>(host, std::move(client), this);
}

std::shared_ptr<TelemetryClient> TelemetryClientManager::release_ref(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(host);
  if (it == clients_.end()) return nullptr;
  const size_t before = it->second.ref_count;
  if (before > 0) --it->second.ref_count;
  if (before > 1) return nullptr;
  std::shared_ptr<TelemetryClient> client = std::move(it->second.client);
  clients_.erase(it);
  return client;
}

asio::awaitable<void> TelemetryClientManager::release(std::string host) {
  std::shared_ptr<TelemetryClient> last = release_ref(host);
  if (last) co_await last->close();
}

size_t TelemetryClientManager::ref_count(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(host);
  return it == clients_.end() ? 0 : it->second.ref_count;
}

}  // namespace quillmarsh::telemetry
