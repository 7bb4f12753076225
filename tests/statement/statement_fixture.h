// Helpers the statement suites share: a session per test against the local
// warehouse and what the service recorded per statement.
#pragma once

#include <string>

#include "support/session/session_fixture.h"

namespace quillmarsh::testing {

class StatementTest : public WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    session_.emplace(open());
  }
  session::Session& s() { return *session_; }

  // The service's count of cancel / close requests for one statement.
  int64_t cancels(const std::string& id) const { return ctl->statement(id).at("cancels").as_int64(); }
  int64_t closes(const std::string& id) const { return ctl->statement(id).at("closes").as_int64(); }
  // Lets every queued background close and cancel run to its end, then
  // stops the runtime: counts read afterwards are final.
  void settle() { rt->shutdown(std::chrono::seconds(20)); }

  std::optional<session::Session> session_;
};

}  // namespace quillmarsh::testing
