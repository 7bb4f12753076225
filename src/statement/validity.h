// Whether an executed handle still belongs to the current execution of its
// statement: a re-execute, a submit, a close or the release of the
// statement turns the flag of the previous execution off for good.
#pragma once

#include <atomic>
#include <memory>

#include "kernel_error/result.h"

namespace quillmarsh::statement {

inline constexpr std::string_view kInvalidatedHandle =
    "executed-statement handle has been invalidated by a re-execute on its parent Statement";

// Copies share one flag. A default-constructed flag is empty (no execution).
class ValidityFlag {
 public:
  ValidityFlag() = default;
  static ValidityFlag make() {
    ValidityFlag f;
    f.flag_ = std::make_shared<std::atomic<bool>>(true);
    return f;
  }

  explicit operator bool() const noexcept { return flag_ != nullptr; }
  void invalidate() const noexcept {
    if (flag_) flag_->store(false);
  }
  bool is_valid() const noexcept { return flag_ && flag_->load(); }
  // InvalidStatementHandle, not retryable, once invalidated.
  Result<void> check() const {
    if (is_valid()) return ok();
    Error e(ErrorCode::InvalidStatementHandle, false);
    e.with_message(kInvalidatedHandle);
    return e;
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The shared "server statement is closed" flag of one execution.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag make_closed_flag(bool closed) { return std::make_shared<std::atomic<bool>>(closed); }

}  // namespace quillmarsh::statement
