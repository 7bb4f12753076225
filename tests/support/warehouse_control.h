// Client of the local warehouse service's control API (/_ctl/wh): reset,
// configuration, statement scripts, request faults, counters, the request
// log, statement and session records, set-up SQL and fake routines. The
// members of scripts, faults and records are documented in
// tests/warehouse/service/wh/control.py. Every call throws
// std::runtime_error when the service refuses it, which fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/json.hpp>

#include "support/peers.h"

namespace quillmarsh::testing {

class WarehouseControl {
 public:
  explicit WarehouseControl(const WarehouseService& service);
  // base_url: "http://127.0.0.1:PORT" of a running service.
  explicit WarehouseControl(std::string base_url);

  // The address sessions are opened against ("http://127.0.0.1:PORT").
  const std::string& host() const { return base_; }

  // Forgets sessions, statements, scripts, faults, the log and counters, and
  // restores the default configuration; `database` also starts a fresh duckdb.
  void reset(bool database = false) const;
  boost::json::object config() const;
  // Merges members into the configuration.
  void configure(const boost::json::object& members) const;

  // Adds a statement script; returns its id.
  int64_t add_script(const boost::json::object& script) const;
  boost::json::array scripts() const;
  void clear_scripts() const;
  // Queues a request fault; returns its id.
  int64_t add_fault(const boost::json::object& fault) const;
  boost::json::array faults() const;
  void clear_faults() const;

  // Logged requests after sequence number `since`, optionally of one kind
  // (execute, status, chunks, download, ...) or statement.
  boost::json::array log(int64_t since = 0, const std::string& kind = {}, const std::string& statement_id = {}) const;
  boost::json::object counters() const;
  int64_t counter(const std::string& name) const;
  boost::json::array statements() const;
  // One statement's record with its counters (page requests, refreshes,
  // downloads in flight and their maximum, cancels, closes, ...).
  boost::json::object statement(const std::string& statement_id) const;
  boost::json::array sessions() const;

  // Runs set-up SQL on the shared database; returns {"columns", "rows"}.
  boost::json::object sql(const std::string& text) const;
  void set_routines(const boost::json::array& routines) const;
  void load_sample_data() const;

  // Polls the counters until `done` holds; false when `limit` passed first.
  bool wait_for(const std::function<bool(const boost::json::object&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_counter(const std::string& name, int64_t value,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  boost::json::value call(const std::string& method, const std::string& path, const std::string& body = {}) const;

  std::string base_;
};

}  // namespace quillmarsh::testing
