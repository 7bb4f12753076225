// One telemetry client per host, shared by every session of the process
// that talks to that host. A session holds the client through a lease; the
// last lease given back closes the client.
//
// In a forked child the clients it inherited stay the parent's (see
// TelemetryClient): a child's session opened for a host whose client was
// inherited gets a new client of the child's own in its place, and a lease
// inherited from the parent is given back by doing nothing: no flush, no
// hand-back, no close (the parent counts and closes its own).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/result.h"
#include "telemetry/client.h"
#include "telemetry/exporter.h"
#include "telemetry/telemetry_config.h"
#include "util/at_fork.h"

namespace quillmarsh::telemetry {

class TelemetryClientManager;

// A session's hold on the telemetry client of its host. Given back once:
// explicitly by release() (flush, then hand back, closing the client when it
// was the last hold) or, failing that, when the lease is destroyed.
class TelemetryClientLease {
 public:
  TelemetryClientLease(std::string host, std::shared_ptr<TelemetryClient> client, TelemetryClientManager* manager)
      : host_(std::move(host)), client_(std::move(client)), manager_(manager) {}
  // Never blocks. Inside a runtime the flush, hand-back and close run as a
  // background task on the telemetry executor; outside any runtime only the
  // hand-back happens, at once (queued records of a last lease are lost).
  ~TelemetryClientLease();
  TelemetryClientLease(const TelemetryClientLease&) = delete;
  TelemetryClientLease& operator=(const TelemetryClientLease&) = delete;

  // Bounded flush of the host's queue, then the hand-back, with a close of
  // the client when this was the last lease. Later calls do nothing.
  boost::asio::awaitable<void> release();

  const std::string& host() const noexcept { return host_; }
  const std::shared_ptr<TelemetryClient>& client() const noexcept { return client_; }

 private:
  std::string host_;
  std::shared_ptr<TelemetryClient> client_;
  TelemetryClientManager* manager_;
  std::atomic<bool> released_{false};
};

class TelemetryClientManager {
 public:
  // Created on first use and never destroyed.
  static TelemetryClientManager& global();

  // A lease on the host's client, creating the client from these settings
  // and this exporter when the host has none, or only one inherited from
  // the parent process. An existing client keeps the settings and exporter
  // of the session that created it; `exporter` is then dropped unused.
  // Fails only when a client must be created from settings that cannot
  // drive one.
  Result<std::unique_ptr<TelemetryClientLease>> get_or_create(const std::string& host, const TelemetryConfig& settings,
                                                              std::shared_ptr<TelemetryExporter> exporter);

  // One holder less; the host's client when that was the last one (the entry
  // is then gone), else null. A host without entry changes nothing.
  std::shared_ptr<TelemetryClient> release_ref(const std::string& host);

  // release_ref, then close of the returned client, awaited.
  boost::asio::awaitable<void> release(std::string host);

  // Leases counted for the host; 0 when it has no entry.
  size_t ref_count(const std::string& host) const;

  TelemetryClientManager() = default;
  TelemetryClientManager(const TelemetryClientManager&) = delete;
  TelemetryClientManager& operator=(const TelemetryClientManager&) = delete;

 private:
  struct TelemetryClientHolder {
    std::shared_ptr<TelemetryClient> client;
    size_t ref_count = 0;
  };

  // Taken by the fork handler: a child's first session takes it. A client
  // is made under it.
  mutable util::at_fork::ProcessLock mu_{util::at_fork::Place::TelemetryClients};
  std::map<std::string, TelemetryClientHolder, std::less<>> clients_;
};

}  // namespace quillmarsh::telemetry
