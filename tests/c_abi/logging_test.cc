// The logging set-up calls. The installed sink is process-wide and final, so
// every case here relies on running in a process of its own (ctest runs each
// test case as one).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "c_abi/c_abi_fixture.h"
#include "quillmarsh_sql_kernel.h"
#include "quillmarsh_sql_kernel_api.h"
#include "support/peers.h"
#include "util/logging/klog.h"

namespace quillmarsh::testing {
namespace {

// Drives the logging set-up calls, emits records through klog or api::emit_log, and checks which
// sink receives them and what a later set-up call answers. Callback cases pass a Received as
// user_data, and collect turns each record into one line of text under its mutex. Bridge cases
// gather Bridged entries through a LogHook instead. The first sink installed holds the place, so
// the order of set-up calls inside a case decides its outcome.
struct Received {
  std::mutex mu;
  std::vector<std::string> records;  // "level|target|message"
};

// user_data is the Received given at installation. The sink keeps that pointer, so the object must
// live for as long as records can still arrive.
void collect(const char* level, const char* target, const char* message, void* user_data) {
  auto* r = static_cast<Received*>(user_data);
  std::lock_guard lock(r->mu);
  r->records.push_back(std::string(level) + "|" + target + "|" + message);
}

// Behaves like collect but has another address, so a request can differ from the installed one in
// the function alone.
void other_collect(const char* level, const char* target, const char* message, void* user_data) {
  collect(level, target, message, user_data);
}

TEST(LoggingSetup, OffInstallsNothingAndAFollowingCallbackWins) {
  Received received;
  // Succeeds although the directory does not exist, and leaves the place free for the callback
  // below.
  EXPECT_EQ(kernel_init_logging("OFF", "/nonexistent/dir/ignored.log"), 0);
  EXPECT_EQ(kernel_init_logging_callback("debug", collect, &received), 0);
  klog::debug("a debug event", klog::kv("n", 3), klog::kv("s", std::string_view("text")));
  klog::event(klog::Level::Trace, klog::kTarget, nullptr, "too verbose");
  // Taken only after the last klog call: collect locks the same non-recursive mutex, so logging
  // while holding it could deadlock.
  std::lock_guard lock(received.mu);
  ASSERT_EQ(received.records.size(), 1u);
  EXPECT_EQ(received.records[0], "debug|quillmarsh::sql::kernel|a debug event n=3 s=text");
}

TEST(LoggingSetup, TheLevelIsMatchedWithoutRegardToCase) {
  Received received;
  EXPECT_EQ(kernel_init_logging_callback("Info", collect, &received), 0);
  klog::debug("not wanted");
  klog::info("wanted");
  std::lock_guard lock(received.mu);
  ASSERT_EQ(received.records.size(), 1u);
  // The record carries the level in lower case, whatever spelling the set-up call used.
  EXPECT_EQ(received.records[0], "info|quillmarsh::sql::kernel|wanted");
}

TEST(LoggingSetup, StderrSinkTwiceIsFine) {
  EXPECT_EQ(kernel_init_logging(nullptr, nullptr), 0);
  EXPECT_EQ(kernel_init_logging(nullptr, nullptr), 0);
  EXPECT_FALSE(kernel_get_last_error(nullptr));
}

// A later request is not refused for asking for something else: it succeeds
// and changes nothing, neither the sink nor its level.
TEST(LoggingSetup, ALaterRequestForAFileSucceedsAndChangesNothing) {
  TempDir dir;
  EXPECT_EQ(kernel_init_logging("error", nullptr), 0);
  EXPECT_EQ(kernel_init_logging("debug", (dir / "asked.log").c_str()), 0);
  EXPECT_FALSE(kernel_get_last_error(nullptr));
  // Warn would be enabled had the later "debug" replaced "error".
  EXPECT_FALSE(klog::enabled(klog::Level::Warn, klog::kTarget));
  klog::error("to stderr");
  EXPECT_FALSE(std::filesystem::exists(dir / "asked.log"));
}

// A level the filter does not know is no failure: the default level.
TEST(LoggingSetup, AnUnknownLevelInstallsTheDefault) {
  ScopedEnv env({{"QUILLMARSH_LOG", std::nullopt}});
  Received received;
  EXPECT_EQ(kernel_init_logging_callback("verbose", collect, &received), 0);
  klog::info("below the default");
  klog::warn("at the default");
  std::lock_guard lock(received.mu);
  // One record out of two places the default threshold exactly: info is dropped and warn is kept.
  ASSERT_EQ(received.records.size(), 1u);
  EXPECT_EQ(received.records[0], "warn|quillmarsh::sql::kernel|at the default");
}

TEST(LoggingSetup, ADirectoryGetsTheDefaultFileName) {
  TempDir dir;
  // The trailing slash makes the path name a directory, and the sink adds
  // quillmarsh-sql-kernel.log to it.
  EXPECT_EQ(kernel_init_logging("warn", (dir.path().string() + "/").c_str()), 0);
  // The retry setter warns when it raises the maximum wait.
  KernelSessionConfig* config = nullptr;
  ASSERT_EQ(kernel_session_config_new(&config), 0);
  // The maximum wait of 100 lies below the minimum of 500, so the setter still returns 0 but logs
  // the warning looked for below.
  ASSERT_EQ(kernel_session_config_set_retry_config(config, 500, 100, 1, 0), 0);
  kernel_session_config_free(config);
  // Nothing flushes the log explicitly, so the record has to be in the file by this point.
  const std::string text = read_file(dir / "quillmarsh-sql-kernel.log");
  EXPECT_NE(text.find("retry max_wait_ms is below min_wait_ms"), std::string::npos) << text;
}

TEST(LoggingSetup, AnUnopenableFileFallsBackToStderrAndSaysSoEveryTime) {
  const std::string message =
      "kernel_init_logging: the requested log file could not be opened; kernel logs fell back to stderr";
  EXPECT_EQ(kernel_init_logging("warn", "/nonexistent-dir/x/kernel.log"), 10);
  EXPECT_EQ(last_message(), message);
  // This request names no file and could be met by stderr, yet it gets the same answer: the
  // earlier fallback is remembered and reported again.
  EXPECT_EQ(kernel_init_logging("warn", nullptr), 10);
  EXPECT_EQ(last_message(), message);
}

TEST(LoggingSetup, APathThatIsNotUtf8IsRefused) {
  // The byte 0xFF never occurs in UTF-8. The escape ends at the dot, which is not a hex digit.
  EXPECT_EQ(kernel_init_logging("warn", "/tmp/\xff.log"), 1);
  EXPECT_EQ(last_message(), "log file path is not valid UTF-8");
  // Nothing was installed: a callback still can be.
  Received received;
  EXPECT_EQ(kernel_init_logging_callback("warn", collect, &received), 0);
}

TEST(LoggingSetup, FirstInitialiserWins) {
  Received received, other;
  EXPECT_EQ(kernel_init_logging_callback(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel log callback must not be NULL");
  // Level "off" does not excuse a null callback; the argument is refused all the same.
  EXPECT_EQ(kernel_init_logging_callback("off", nullptr, nullptr), 1);
  EXPECT_EQ(kernel_init_logging_callback("warn", collect, &received), 0);
  // Same function and same user_data count as a repeat of the installed sink, so the call succeeds
  // even with another level.
  EXPECT_EQ(kernel_init_logging_callback("trace", collect, &received), 0);
  // The same function with other user_data is a different sink, and so is another function with
  // the same user_data below.
  EXPECT_EQ(kernel_init_logging_callback("warn", collect, &other), 10);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(last_message().rfind("kernel_init_logging_callback: a different callback sink was already installed", 0),
            0u);
  EXPECT_EQ(kernel_init_logging_callback("warn", other_collect, &received), 10);
  EXPECT_EQ(kernel_init_logging("warn", nullptr), 10);
  EXPECT_EQ(last_message(),
            "kernel_init_logging: a callback log sink was already installed by an earlier "
            "kernel_init_logging_callback; this file/stderr request had no effect (first initializer wins)");
  // The installed filter stays warn: the later "trace" had no effect.
  klog::info("not wanted");
  std::lock_guard lock(received.mu);
  EXPECT_TRUE(received.records.empty());
}

TEST(LoggingSetup, ACallbackAfterAStderrSinkReceivesNothing) {
  Received received;
  EXPECT_EQ(kernel_init_logging("error", nullptr), 0);
  EXPECT_EQ(kernel_init_logging_callback("trace", collect, &received), 10);
  EXPECT_EQ(last_message().rfind("kernel_init_logging_callback: a file/stderr log sink was already installed", 0), 0u);
  klog::error("to stderr only");
  std::lock_guard lock(received.mu);
  EXPECT_TRUE(received.records.empty());
}

// Owns copies of what one hook call passes, so the entries can be compared after the call has
// returned.
struct Bridged {
  std::string text;
  std::string file;
  uint32_t line;
};

// Accepts every level and target, so no record is missing because of filtering.
bool hook_enabled(void*, api::LogLevel, const char*, size_t) { return true; }
void hook_log(void* context, api::LogLevel, const char*, size_t, const char* text, size_t len, const char* file,
              size_t file_len, uint32_t line) {
  // Text and file come as pointer and length, so the strings are built from both and need no
  // terminating NUL.
  static_cast<std::vector<Bridged>*>(context)->push_back({{text, len}, {file, file_len}, line});
}

TEST(LoggingSetup, AHostBridgeInstalledFirstMakesTheCSinkForeign) {
  std::vector<Bridged> bridged;
  ASSERT_TRUE(api::install_log_hook(api::LogHook{hook_enabled, hook_log, &bridged}));
  // Even the identical hook is refused the second time, unlike a repeated C callback, which
  // returns 0.
  EXPECT_FALSE(api::install_log_hook(api::LogHook{hook_enabled, hook_log, &bridged}));
  EXPECT_EQ(kernel_init_logging("debug", nullptr), 10);
  EXPECT_EQ(last_message(),
            "kernel_init_logging: a global tracing subscriber was already installed by another component; no "
            "kernel subscriber was installed and kernel logs will not flow");
  Received received;
  EXPECT_EQ(kernel_init_logging_callback("debug", collect, &received), 10);
  // Each record carries the place that raised it: the binding's own, or the
  // library call's.
  api::emit_log(api::LogLevel::Info, "quillmarsh::sql::kernel::python", "from the binding", "python/session.cc", 289);
  // Must stay directly above the klog::warn call: the expected line is computed as the next one,
  // and a line put between them breaks the check.
  const uint32_t library_line = __LINE__ + 1;
  klog::warn("from the library", klog::kv("who", std::string_view("me")));
  api::emit_log(api::LogLevel::Info, "quillmarsh::sql::kernel::python", "nowhere in particular");
  ASSERT_EQ(bridged.size(), 3u);
  EXPECT_EQ(bridged[0].text, "from the binding");
  EXPECT_EQ(bridged[0].file, "python/session.cc");
  EXPECT_EQ(bridged[0].line, 289u);
  // The bridge receives string values in quotes, who="me", where the C callback in the first case
  // got s=text.
  EXPECT_EQ(bridged[1].text, "from the library who=\"me\"");
  EXPECT_EQ(bridged[1].file, __FILE__);
  EXPECT_EQ(bridged[1].line, library_line);
  EXPECT_EQ(bridged[2].file, "");
  EXPECT_EQ(bridged[2].line, 0u);
}

TEST(LoggingSetup, AfterACSinkTheHostBridgeIsRefused) {
  ASSERT_EQ(kernel_init_logging("warn", nullptr), 0);
  std::vector<Bridged> bridged;
  // The refusal holds in this direction too: a plain stderr sink is enough to occupy the place.
  EXPECT_FALSE(api::install_log_hook(api::LogHook{hook_enabled, hook_log, &bridged}));
}

}  // namespace
}  // namespace quillmarsh::testing
