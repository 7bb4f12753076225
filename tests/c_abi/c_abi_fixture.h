// Tests of the C interface against the local warehouse service: a session
// opened through the C calls, the service's control client, and small
// helpers reading the calling thread's last error.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quillmarsh_sql_kernel.h"
#include "support/session/session_fixture.h"
#include "support/warehouse_control.h"

namespace quillmarsh::testing {

// The calling thread's last error message ("" when none) and code (0).
std::string last_message();
int32_t last_code();

// Runs `body` on a thread of the library (a loop of a runtime of its own)
// and waits for it.
void on_library_thread(const std::function<void()>& body);

class CAbiWarehouseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A configuration for the service: HTTP path, token, quick retries.
  KernelSessionConfig* config() const;
  // Opens a session (the test fails when it cannot).
  KernelSession* open(KernelSessionConfig* config = nullptr);
  KernelStatement* statement(const std::string& sql);
  // Executes and reads the result to its end; the row count, or -1.
  int64_t run_to_end(KernelStatement* stmt);
  // Log entries of one kind since `since`.
  size_t requests(const std::string& kind, int64_t since = 0) const;
  int64_t log_position() const;

  std::unique_ptr<WarehouseControl> ctl;
  KernelSession* session = nullptr;
};

}  // namespace quillmarsh::testing
