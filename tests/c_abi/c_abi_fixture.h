// Tests of the C interface against the local warehouse service: a session
// opened through the C calls, the service's control client, and small
// helpers reading the calling thread's last error.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillmarsh_sql_kernel.h"
#include "support/session/session_fixture.h"
#include "support/warehouse_control.h"

namespace quillmarsh::testing {

// The calling thread's last error message ("" when none) and code (0).
std::string last_message();
int32_t last_code();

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
