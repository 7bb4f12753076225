// What one statement execution sends besides its SQL text (row limit,
// parameters, query tags, defaults, the server's wait), and the slot through
// which the transport hands the new server statement id to the statement and
// its canceller on other threads the moment the service has assigned it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/zub/requests.h"

namespace quillmarsh::types::zub {

// A lock around an optional statement id, shared between a statement, the
// transport running it and any canceller. The lock is held only to copy,
// store or clear the text, never across a wait.
class InflightSlot {
 public:
  void store(std::string statement_id) {
    std::lock_guard lock(mu_);
    id_ = std::move(statement_id);
  }
  void clear() {
    std::lock_guard lock(mu_);
    id_.reset();
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

struct ExecuteParams {
  std::optional<int64_t> row_limit;
  std::vector<StatementParameter> parameters;
  std::vector<QueryTag> query_tags;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  // The server's hold on the POST in its duration syntax ("0s" for submit).
  std::optional<std::string> wait_timeout;
  // What the server does when that hold ends ("CONTINUE" for submit).
  std::optional<std::string> on_wait_timeout;
  // Filled with the server statement id as soon as the execute POST returns;
  // copies of the params share the one slot.
  std::shared_ptr<InflightSlot> inflight;
};

}  // namespace quillmarsh::types::zub
