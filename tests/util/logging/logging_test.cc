/*
 * Tests logging from the parsing of filter directives and requests to the lines that reach a file,
 * stderr, a callback or a host's own logger. The pure parts run in the test process, while
 * whatever installs a sink runs in a forked child, because an installed sink stays for the life of
 * the process. Inside a child, recorders keep the delivered events and are checked on the spot;
 * files in a temporary directory can be read by the parent afterwards. Environment variables and
 * the stderr redirection come before the first request in a child, since later requests change
 * nothing.
 */
#include "util/logging/setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/peers.h"
#include "util/at_fork.h"
#include "util/logging/callback_sink.h"
#include "util/logging/env_filter.h"
#include "util/logging/klog.h"
#include "util/logging/text_sink.h"

namespace quillmarsh::util::logging {
namespace {

namespace fs = std::filesystem;
using quillmarsh::testing::read_file;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

// ---- helpers ----

// The subscriber can be installed once per process, so every test that
// installs one runs its body in a forked child. Expectations that fail in the
// child are printed by the child's own test runner; the parent sees the exit
// status.
void in_child(const std::function<void()>& body) {
  // Output still buffered in stdio would be copied by fork and could be printed by both processes,
  // so it is flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    // Each child starts from a process where nothing is installed.
    EXPECT_FALSE(logging_outcome().has_value());
    EXPECT_FALSE(klog::detail::subscriber_installed());
    // A fatal assertion in body only returns from body, so the child still reaches the flush and
    // _exit below. _exit skips atexit handlers and stdio flushing, and it leaves the destructors
    // of the parent's stack objects, such as a TempDir, to the parent.
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child process failed (its failures are printed above); wait status " << status;
}

// Runs body(i) for i in [0, threads) on as many threads, let go together.
void at_once(int threads, const std::function<void(int)>& body) {
  // The latch holds each thread until the last one has arrived, so the bodies start close together
  // instead of in creation order. It can be captured by reference because the joins below come
  // before its destruction, while i changes with the loop and is taken by value.
  std::latch start(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& t : running) t.join();
}

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. A line count alone therefore does not prove that the last line was ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Sends this process's stderr (fd 2) into a file that the test reads back.
void redirect_stderr(const std::string& path) {
  // Nothing puts the old descriptor back, so the tests call this inside a forked child. A failed
  // assertion returns from this helper only, and the caller goes on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
  ::close(fd);
}

constexpr std::string_view kTs = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// regex_match has to consume the whole line, so extra text at either end fails. rest_pattern
// begins right after the Z and is itself a regular expression, so literal dots and braces must be
// escaped by the caller.
void expect_line(const std::string& line, const std::string& rest_pattern) {
  EXPECT_TRUE(std::regex_match(line, std::regex(std::string(kTs) + rest_pattern))) << line;
}

struct Received {
  std::string level, target, message;
};

// mu guards events alone. log_back_on is read without it, so it has to be set before the recorder
// is handed to a sink.
struct Recorder {
  std::mutex mu;
  std::vector<Received> events;
  // When set, the callback logs through the library for this message.
  std::string log_back_on;

  std::vector<Received> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

void record_event(const char* level, const char* target, const char* message, void* user_data) {
  auto* r = static_cast<Recorder*>(user_data);
  {
    std::lock_guard lock(r->mu);
    r->events.push_back({level, target, message});
  }
  // The lock is already released here. If the nested warning did come back into this function, the
  // same thread would otherwise lock a std::mutex it already holds, which is undefined behaviour.
  if (!r->log_back_on.empty() && r->log_back_on == message) {
    klog::warn("logged from inside the callback", klog::kv("depth", 2));
  }
}

void other_callback(const char*, const char*, const char*, void*) {}

// Counts how often it is formatted, to show that filtered events are not.
struct Counted {
  std::atomic<int>* formats;
};

}  // namespace
}  // namespace quillmarsh::util::logging

// A specialisation of an fmt template has to be declared in a namespace that encloses fmt, so the
// test namespaces are closed for it and opened again below.
template <>
struct fmt::formatter<quillmarsh::util::logging::Counted> : fmt::formatter<int> {
  auto format(const quillmarsh::util::logging::Counted& c, fmt::format_context& ctx) const {
    // The counter is raised before it is printed, so the first formatting yields 1. A test can
    // thus read from the delivered text how often formatting had happened.
    return fmt::formatter<int>::format(++*c.formats, ctx);
  }
};

namespace quillmarsh::util::logging {
namespace {

// ---- filter ----

TEST(EnvFilterTest, DirectiveGrammar) {
  struct Check {
    Level level;
    const char* target;
    bool enabled;
  };
  // Each directive string is parsed once and then asked about its targets. The rows also pin the
  // tolerance for blanks, a trailing comma and the case of level names.
  struct Case {
    const char* directives;
    std::vector<Check> checks;
  };
  const char* kernel = "quillmarsh::sql::kernel";
  // A directive without a target is the default for targets that no other directive matches;
  // without one, such targets are refused even at Error. In the row with DEBUG and error,
  // quillmarsh::sql::kernel::x matches both directives and the longer one admits Debug, while
  // quillmarsh::other falls to error and refuses Warn. Where two directives name the same target,
  // as in a=info,a=error, the later one holds.
  const Case cases[] = {
      {"quillmarsh::sql::kernel=warn",
       {{Level::Warn, kernel, true},
        {Level::Error, kernel, true},
        {Level::Info, kernel, false},
        {Level::Error, "quillmarsh::sql::kernel::python", true},
        // Prefixes match at "::" boundaries only.
        {Level::Error, "quillmarsh::sql::kernelx", false},
        {Level::Error, "quillmarsh::sql", false},
        {Level::Error, "quillmarsh_sql_kernel::telemetry::exporter", false}}},
      {"debug", {{Level::Debug, "anything", true}, {Level::Trace, "anything", false}}},
      {"info,quillmarsh::sql::kernel=trace",
       {{Level::Trace, "quillmarsh::sql::kernel::x", true},
        {Level::Debug, "other", false},
        {Level::Info, "other", true}}},
      // The longest matching target wins, whatever the order.
      {"quillmarsh::sql::kernel=DEBUG, quillmarsh=error",
       {{Level::Debug, "quillmarsh::sql::kernel::x", true},
        {Level::Warn, "quillmarsh::other", false},
        {Level::Error, "quillmarsh::other", true},
        {Level::Error, "elsewhere", false}}},
      {"quillmarsh::sql::kernel=off,warn", {{Level::Error, kernel, false}, {Level::Warn, "other", true}}},
      {" quillmarsh::sql::kernel = Info ,", {{Level::Info, kernel, true}, {Level::Debug, kernel, false}}},
      {"a=info,a=error", {{Level::Warn, "a", false}, {Level::Error, "a", true}}},
      {"OFF", {{Level::Error, kernel, false}}},
  };
  for (const auto& c : cases) {
    const auto f = EnvFilter::parse(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    for (const auto& check : c.checks) {
      EXPECT_EQ(f->enabled(check.level, check.target), check.enabled)
          << c.directives << " / " << klog::level_name(check.level) << " " << check.target;
    }
  }

  // One bad directive refuses the whole string, as in debug,nope. A blank piece is no error by
  // itself, since the trailing comma above is accepted, but a string with no directive at all is
  // refused.
  const char* refused[] = {"",       " , ",        "verbose",   "quillmarsh::sql::kernel=verbose",
                           "=debug", "a=b=debug",  "a b=debug", "kernel[span]=debug",
                           "a=",     "debug,nope", "warn;info"};
  for (const char* d : refused) EXPECT_FALSE(EnvFilter::parse(d).has_value()) << '"' << d << '"';
}

TEST(EnvFilterTest, DefaultComesFromTheEnvironmentWhenItParses) {
  struct Case {
    const char* env;
    bool debug_enabled;
    bool warn_enabled;
  };
  // Unset, empty and unparsable values all end in the built-in default, which admits Warn but not
  // Debug for klog::kTarget. The error row shows that a valid value replaces that default instead
  // of adding to it, since Warn is then refused.
  const Case cases[] = {
      {nullptr, false, true},  {"quillmarsh::sql::kernel=debug", true, true},
      {"error", false, false}, {"not a filter", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    const ScopedEnv env = quillmarsh::testing::env_var("QUILLMARSH_LOG", c.env);
    const EnvFilter f = default_env_filter();
    const char* shown = c.env ? c.env : "(unset)";
    EXPECT_EQ(f.enabled(Level::Debug, klog::kTarget), c.debug_enabled) << shown;
    EXPECT_EQ(f.enabled(Level::Warn, klog::kTarget), c.warn_enabled) << shown;
    // The module-path targets stay quiet under the built-in default.
    if (c.env == nullptr) {
      EXPECT_FALSE(f.enabled(Level::Error, "quillmarsh_sql_kernel::telemetry::exporter"));
    }
  }
}

TEST(EnvFilterTest, LeastLevelIsTheMostVerboseOfAllDirectives) {
  struct Case {
    const char* directives;
    uint8_t least;
  };
  const Case cases[] = {
      {"quillmarsh::sql::kernel=warn", static_cast<uint8_t>(Level::Warn)},
      // A target below the default can be more verbose than the default.
      {"error,quillmarsh::sql::kernel::python=debug", static_cast<uint8_t>(Level::Debug)},
      {"info,quillmarsh::sql::kernel=trace", static_cast<uint8_t>(Level::Trace)},
      {"quillmarsh::sql::kernel=off,warn", static_cast<uint8_t>(Level::Warn)},
      {"OFF", klog::detail::kLevelOff},
      {"a=off,b=off", klog::detail::kLevelOff},
  };
  for (const auto& c : cases) {
    const auto f = EnvFilter::parse(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->least_level(), c.least) << c.directives;
  }
}

// ---- pure helpers of the C entry points ----

TEST(ResolveLogFileTest, DirectoriesGetTheDefaultFileName) {
  TempDir dir;
  const std::string file = (dir.path().string() + "/given.log");
  // The temporary stream is closed at the end of the statement, so the file exists on disk before
  // any path is resolved. That matters because an existing file keeps its path, while an existing
  // directory without a trailing slash gets the default name and a missing path is taken as a
  // file.
  std::ofstream(file) << "x";
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/var/log/app/", "/var/log/app/quillmarsh-sql-kernel.log"},
      {dir.path().string(), (dir.path().string() + "/quillmarsh-sql-kernel.log")},
      {(dir.path().string() + "/"), (dir.path().string() + "/quillmarsh-sql-kernel.log")},
      {file, file},
      {(dir.path().string() + "/missing"), (dir.path().string() + "/missing")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_log_file(c.path), c.expected) << c.path;
}

TEST(ResolveLogLevelTest, Table) {
  struct Case {
    const char* level;
    bool off;
    std::optional<std::string> filter;
  };
  // No filter with off false means that the default filter applies. The level text is lowercased
  // and put after the target without being checked, so offf passes through here and is left for
  // the filter parser to judge. A leading blank is enough to keep " off" from counting as off.
  const Case cases[] = {
      {nullptr, false, std::nullopt},
      {"de\xff", false, std::nullopt},  // invalid UTF-8: the default filter
      {"off", true, std::nullopt},
      {"OFF", true, std::nullopt},
      {"oFf", true, std::nullopt},
      {"Debug", false, "quillmarsh::sql::kernel=debug"},
      {"TRACE", false, "quillmarsh::sql::kernel=trace"},
      {" off", false, "quillmarsh::sql::kernel= off"},
      {"offf", false, "quillmarsh::sql::kernel=offf"},
  };
  for (const auto& c : cases) {
    const ResolvedLogLevel r = resolve_log_level(c.level);
    const char* shown = c.level ? c.level : "(null)";
    EXPECT_EQ(r.off, c.off) << shown;
    EXPECT_EQ(r.filter, c.filter) << shown;
  }
}

TEST(InitErrorTest, EveryOutcomeAndRequest) {
  int a = 0, b = 0;
  // The members are the kind, the callback, its user data and whether the file could be opened.
  // The last one is also true where no file was involved.
  const LoggingOutcome file_ok{LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, true};
  const LoggingOutcome file_failed{LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, false};
  const LoggingOutcome callback{LoggingOutcomeKind::Callback, record_event, &a, true};
  const LoggingOutcome foreign{LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};

  struct Case {
    const char* name;
    std::optional<Error> got;
    const char* expected;  // null: no error
  };
  // The errors are computed while the table is built and compared in the loop below. A repeated
  // callback request is no error only when both function and user data match what is installed, so
  // changing either gives the same message. A callback request that meets a file sink is told
  // about the sink, not about the file that failed to open.
  const Case cases[] = {
      {"file request, file opened", init_logging_error(file_ok), nullptr},
      {"file request, file failed", init_logging_error(file_failed),
       "kernel_init_logging: the requested log file could not be opened; kernel logs fell back to stderr"},
      {"file request, callback installed", init_logging_error(callback),
       "kernel_init_logging: a callback log sink was already installed by an earlier kernel_init_logging_callback; "
       "this file/stderr request had no effect (first initializer wins)"},
      {"file request, foreign", init_logging_error(foreign),
       "kernel_init_logging: a global tracing subscriber was already installed by another component; no kernel "
       "subscriber was installed and kernel logs will not flow"},
      {"same callback", init_callback_logging_error(callback, record_event, &a), nullptr},
      {"other user data", init_callback_logging_error(callback, record_event, &b),
       "kernel_init_logging_callback: a different callback sink was already installed by an earlier "
       "kernel_init_logging_callback; this callback was NOT installed and will receive no records (first "
       "initializer wins)"},
      {"other function", init_callback_logging_error(callback, other_callback, &a),
       "kernel_init_logging_callback: a different callback sink was already installed by an earlier "
       "kernel_init_logging_callback; this callback was NOT installed and will receive no records (first "
       "initializer wins)"},
      {"callback request, file sink", init_callback_logging_error(file_failed, record_event, &a),
       "kernel_init_logging_callback: a file/stderr log sink was already installed by an earlier "
       "kernel_init_logging; the callback was NOT installed and will receive no records (first initializer wins)"},
      {"callback request, foreign", init_callback_logging_error(foreign, record_event, &a),
       "kernel_init_logging_callback: a global tracing subscriber was already installed by another component; the "
       "callback was NOT installed and will receive no records"},
  };
  for (const auto& c : cases) {
    if (c.expected == nullptr) {
      EXPECT_FALSE(c.got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(c.got.has_value()) << c.name;
    // Every expected error carries the same code, the numeric result 10 and no invitation to
    // retry, because asking again cannot change what is installed.
    EXPECT_EQ(c.got->code, kernel_error::ErrorCode::Internal) << c.name;
    EXPECT_EQ(kernel_error::result_code(c.got->code), 10);
    EXPECT_FALSE(c.got->retryable) << c.name;
    EXPECT_EQ(c.got->message, c.expected) << c.name;
  }
}

// ---- callback sink, without installing it ----

void collect(const char* level, const char* target, const char* message, void* user_data) {
  static_cast<std::vector<Received>*>(user_data)->push_back({level, target, message});
}

TEST(CallbackLogLayerTest, BuildsTheMessageFromTheEventAlone) {
  using F = klog::Field;
  struct Case {
    std::string message;
    std::vector<F> fields;
    std::string expected;
  };
  // Parts are joined by one blank, and an empty message adds none, so the second row starts with
  // a=1. Text values are not quoted here, unlike in the text sink: x y appears bare. NUL bytes
  // become question marks because the callback receives C strings, which would otherwise end
  // there.
  const Case cases[] = {
      {"m", {}, "m"},
      {"", {F{"a", "1", false}, F{"b", "x", true}}, "a=1 b=x"},
      {"creating session",
       {F{"host", "h", true}, F{"warehouse_id", "w", true}},
       "creating session host=h warehouse_id=w"},
      {"m", {F{"b", "x y", true}, F{"ok", "true", false}}, "m b=x y ok=true"},
      // A field named "message" replaces the message; the last one wins.
      {"m", {F{"message", "n1", true}, F{"k", "v", true}, F{"message", "n2", false}}, "n2 k=v"},
      {"", {}, ""},
      {std::string("a\0b", 3), {F{"f", std::string("c\0d", 3), true}}, "a?b f=c?d"},
  };
  std::vector<Received> got;
  CallbackLogLayer layer(collect, &got);
  const klog::SpanContext span{"kernel.session", {{"session_id", "abc"}}, nullptr};
  for (const auto& c : cases) {
    got.clear();
    layer.on_event(klog::Record{Level::Info, std::string_view("t\0u", 3), &span, c.message, c.fields});
    ASSERT_EQ(got.size(), 1u) << c.expected;
    EXPECT_EQ(got[0].message, c.expected);  // spans and their fields are not reported
    EXPECT_EQ(got[0].target, "t?u");
  }

  const std::pair<Level, const char*> levels[] = {{Level::Trace, "trace"},
                                                  {Level::Debug, "debug"},
                                                  {Level::Info, "info"},
                                                  {Level::Warn, "warn"},
                                                  {Level::Error, "error"}};
  for (const auto& [level, name] : levels) {
    got.clear();
    layer.on_event(klog::Record{level, klog::kTarget, nullptr, "m", {}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, name);
  }
}

// The layer needs the address of this object and this object needs the layer, so the pointer
// starts null and is filled in once both exist.
struct Nesting {
  CallbackLogLayer* layer = nullptr;
  std::mutex mu;
  std::vector<std::string> got;
};

void nesting_callback(const char*, const char*, const char* message, void* user_data) {
  auto* n = static_cast<Nesting*>(user_data);
  {
    std::lock_guard lock(n->mu);
    n->got.emplace_back(message);
  }
  // Only the outer event triggers more, so the event from the other thread ends the chain. The
  // lock is released by then, which lets that thread record its message while this one is waiting
  // in join().
  if (std::string_view(message) == "outer") {
    n->layer->on_event(klog::Record{Level::Warn, klog::kTarget, nullptr, "nested on the same thread", {}});
    // Another thread is not inside the callback, so its event goes through.
    std::thread([n] {
      n->layer->on_event(klog::Record{Level::Warn, klog::kTarget, nullptr, "from another thread", {}});
    }).join();
  }
}

TEST(CallbackLogLayerTest, DropsOnlyEventsNestedOnTheSameThread) {
  Nesting n;
  CallbackLogLayer layer(nesting_callback, &n);
  n.layer = &layer;
  // The callback logs twice for this event: once on this thread, which is dropped, and once on a
  // new thread, which is delivered before the callback returns. That fixes the order expected
  // below.
  layer.on_event(klog::Record{Level::Warn, klog::kTarget, nullptr, "outer", {}});
  // The guard is cleared again once the callback returns.
  layer.on_event(klog::Record{Level::Warn, klog::kTarget, nullptr, "after", {}});
  EXPECT_EQ(n.got, (std::vector<std::string>{"outer", "from another thread", "after"}));
}

// ---- installed sinks, one process each ----

TEST(TextSinkTest, AppendsWholeLinesToAnExistingFileInADirectory) {
  TempDir dir;
  const std::string file = (dir.path().string() + "/quillmarsh-sql-kernel.log");
  // An existing line shows whether the sink appends or truncates.
  std::ofstream(file) << "earlier line\n";
  in_child([&] {
    redirect_stderr((dir.path().string() + "/stderr.txt"));
    // A directory without the trailing slash still gets the default file name.
    const LoggingOutcome o = init_logging({"quillmarsh::sql::kernel=info", dir.path().string()});
    EXPECT_EQ(o, (LoggingOutcome{LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, true}));
    EXPECT_FALSE(init_logging_error(o).has_value());

    // The parent span is held by shared_ptr and is printed first, so the line reads from the
    // outermost span inwards.
    auto outer = std::make_shared<const klog::SpanContext>(klog::SpanContext{"outer", {}, nullptr});
    const klog::SpanContext session{"kernel.session", {{"session_id", "abc"}}, outer};
    klog::event(Level::Info, klog::kTarget, &session, "creating session", klog::kv("host", "h \"q\""),
                klog::kv("n", 3));
    klog::debug("filtered out");
    klog::warn(klog::format("{} done", "step"));
  });
  const auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 3u) << read_file(file);
  EXPECT_EQ(lines[0], "earlier line");
  // The text value is quoted with its inner quotes escaped, while the number and the span's field
  // stay bare. The filtered debug event leaves no trace between this line and the next.
  expect_line(lines[1], R"(  INFO outer:kernel\.session\{session_id=abc\}: creating session host="h \\"q\\"" n=3)");
  expect_line(lines[2], "  WARN step done");
  EXPECT_EQ(read_file((dir.path().string() + "/stderr.txt")), "");
}

TEST(TextSinkTest, CreatesTheFileWithUmaskModeAndKeepsConcurrentLinesWhole) {
  TempDir dir;
  const std::string file = (dir.path().string() + "/sub.log");
  constexpr int kThreads = 4, kEach = 100;
  const std::string big(3000, 'v');  // longer than a pipe's atomic write
  in_child([&] {
    ::umask(027);
    const LoggingOutcome o = init_logging({std::nullopt, file});
    EXPECT_TRUE(o.file_opened);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) klog::warn("line", klog::kv("thread", t), klog::kv("big", big));
      });
    }
    for (auto& th : threads) th.join();
  });
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 0666 with the umask 027 taken off gives 0640: the group loses write access and others lose
  // everything.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const auto lines = lines_of(read_file(file));
  // 4 threads times 100 events make 400 lines. The count alone could hide text that ran together,
  // so each line must also match the whole pattern with exactly 3000 v characters.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  const std::regex whole(std::string(kTs) + R"(  WARN line thread=[0-3] big="v{3000}")");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 120);
}

TEST(TextSinkTest, StderrIsColouredUnlessNoColorIsNonEmpty) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  // An empty NO_COLOR counts as not set, so colour stays on for it.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    TempDir dir;
    const std::string err = (dir.path().string() + "/stderr.txt");
    in_child([&] {
      const ScopedEnv no_color = quillmarsh::testing::env_var("NO_COLOR", c.no_color);
      // Cleared so that a filter from the surrounding environment cannot replace the default one
      // that this test relies on.
      const ScopedEnv filter = quillmarsh::testing::env_var("QUILLMARSH_LOG", nullptr);
      redirect_stderr(err);
      // No filter and no file: stderr with the default filter (warn).
      EXPECT_EQ(init_logging({}).kind, LoggingOutcomeKind::FileOrStderr);
      klog::info("not shown");
      klog::warn("shown", klog::kv("k", "v"));
    });
    const std::string out = read_file(err);
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << out;
    // Without the escapes, the line reads the same either way.
    const std::string plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
    const auto lines = lines_of(plain);
    ASSERT_EQ(lines.size(), 1u) << plain;
    expect_line(lines[0], R"(  WARN shown k="v")");
  }
}

TEST(TextSinkTest, UnopenableFileFallsBackToStderrForGood) {
  TempDir dir;
  const std::string err = (dir.path().string() + "/stderr.txt");
  // Two levels of directory are missing, so the open must fail; the check after the child shows
  // that they are not created on the way.
  const std::string missing = (dir.path().string() + "/missing/sub/kernel.log");
  const std::string valid = (dir.path().string() + "/valid.log");
  in_child([&] {
    const ScopedEnv no_color = quillmarsh::testing::env_var("NO_COLOR", "1");
    redirect_stderr(err);
    const LoggingOutcome o = init_logging({"quillmarsh::sql::kernel=info", missing});
    EXPECT_EQ(o, (LoggingOutcome{LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, false}));
    klog::info("first");
    // A later request changes nothing and reports the same fallback.
    const LoggingOutcome again = init_logging({"quillmarsh::sql::kernel=info", valid});
    // The second path could have been opened, yet the outcome is that of the first request, with
    // file_opened still false. The parent checks that valid.log was not even created.
    EXPECT_EQ(again, o);
    const auto e = init_logging_error(again);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message,
              "kernel_init_logging: the requested log file could not be opened; kernel logs fell back to stderr");
    klog::info("second");
  });
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(valid));
  const auto lines = lines_of(read_file(err));
  // The notice appears once although two requests were made, and it carries no timestamp, unlike
  // the two events after it.
  ASSERT_EQ(lines.size(), 3u) << read_file(err);
  EXPECT_EQ(lines[0], "quillmarsh-sql-kernel: failed to open log file " + missing +
                          ": No such file or directory; falling back to stderr");
  expect_line(lines[1], "  INFO first");
  expect_line(lines[2], "  INFO second");
}

TEST(CallbackSinkTest, DeliversFilteredEventsAndKeepsTheFirstCallback) {
  in_child([] {
    Recorder rec;
    rec.log_back_on = "log back";
    const ResolvedLogLevel level = resolve_log_level("Debug");
    const LoggingOutcome o = init_callback_logging(level.filter, record_event, &rec);
    EXPECT_EQ(o, (LoggingOutcome{LoggingOutcomeKind::Callback, record_event, &rec, true}));

    std::atomic<int> formats{0};
    klog::debug("m");
    klog::info("", klog::kv("a", 1), klog::kv("b", "x"));
    // Debug is the lowest level this filter admits, so this is refused and formats stays at 0. The
    // next event has an admitted level but a target that matches no directive.
    klog::event(Level::Trace, klog::kTarget, nullptr, klog::format("{}", Counted{&formats}));  // below debug
    klog::event(Level::Debug, "quillmarsh_sql_kernel::telemetry::exporter", nullptr, "other target");
    const klog::SpanContext span{"kernel.session", {{"session_id", "abc"}}, nullptr};
    klog::event(Level::Info, klog::kTarget, &span, "in span", klog::kv("k", "v"));
    // The lengths are given because both literals contain a NUL: the target is 25 characters up to
    // the last "::", then a, NUL and b, which makes 28.
    klog::event(Level::Warn, std::string_view("quillmarsh::sql::kernel::a\0b", 28), nullptr,
                std::string_view("x\0y", 3));
    klog::warn("log back");  // the callback logs again; that nested event is dropped
    klog::error(klog::format("{}", Counted{&formats}));
    EXPECT_EQ(formats.load(), 1);  // the filtered trace event was never formatted

    // Later requests learn what was installed; the first callback keeps receiving.
    Recorder other;
    // Repeating the installed function and user data gets the same outcome and no error. A
    // different recorder gets that same outcome too; its error comes from comparing the outcome
    // with what was asked for.
    EXPECT_EQ(init_callback_logging(std::nullopt, record_event, &rec), o);
    EXPECT_FALSE(init_callback_logging_error(o, record_event, &rec).has_value());
    EXPECT_EQ(init_callback_logging(std::nullopt, record_event, &other), o);
    EXPECT_TRUE(init_callback_logging_error(o, record_event, &other).has_value());
    const LoggingOutcome file_request = init_logging({std::nullopt, std::nullopt});
    EXPECT_EQ(file_request, o);
    EXPECT_TRUE(init_logging_error(file_request).has_value());
    klog::warn("still here");

    const auto got = rec.snapshot();
    // Seven events arrive. The trace event, the one for the other target and the nested one from
    // the callback are the three that must be absent.
    const std::vector<std::vector<std::string>> expected = {
        {"debug", "quillmarsh::sql::kernel", "m"},          {"info", "quillmarsh::sql::kernel", "a=1 b=x"},
        {"info", "quillmarsh::sql::kernel", "in span k=v"}, {"warn", "quillmarsh::sql::kernel::a?b", "x?y"},
        {"warn", "quillmarsh::sql::kernel", "log back"},    {"error", "quillmarsh::sql::kernel", "1"},
        {"warn", "quillmarsh::sql::kernel", "still here"},
    };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ((std::vector<std::string>{got[i].level, got[i].target, got[i].message}), expected[i]) << i;
    }
    EXPECT_TRUE(other.snapshot().empty());
  });
}

TEST(LoggingCellTest, FirstInitialiserWinsAcrossThreads) {
  TempDir dir;
  const std::string err = (dir.path().string() + "/stderr.txt");
  in_child([&] {
    const ScopedEnv no_color = quillmarsh::testing::env_var("NO_COLOR", "1");
    redirect_stderr(err);
    constexpr int kThreads = 8;
    Recorder recorders[kThreads];
    LoggingOutcome outcomes[kThreads];
    // Even numbers ask for a callback with a recorder of their own and odd ones for stderr. Which
    // thread gets there first is left open, so the checks below accept either kind.
    at_once(kThreads, [&](int i) {
      outcomes[i] = i % 2 == 0 ? init_callback_logging(std::nullopt, record_event, &recorders[i])
                               : init_logging({std::nullopt, std::nullopt});
    });
    for (const auto& o : outcomes) EXPECT_EQ(o, outcomes[0]);
    EXPECT_EQ(logging_outcome(), outcomes[0]);

    klog::warn("once");
    int delivered = 0;
    for (auto& r : recorders) delivered += static_cast<int>(r.snapshot().size());
    if (outcomes[0].kind == LoggingOutcomeKind::Callback) {
      // The user data in the outcome identifies the winning recorder. It must hold the one event,
      // and the total of one proves that the other recorders got none.
      auto* winner = static_cast<Recorder*>(outcomes[0].user_data);
      ASSERT_NE(winner, nullptr);
      EXPECT_EQ(winner->snapshot().size(), 1u);
      EXPECT_EQ(delivered, 1);
      EXPECT_EQ(read_file(err), "");
    } else {
      EXPECT_EQ(outcomes[0].kind, LoggingOutcomeKind::FileOrStderr);
      EXPECT_EQ(delivered, 0);
      EXPECT_EQ(lines_of(read_file(err)).size(), 1u);
    }
  });
}

TEST(LoggingCellTest, OffLeavesTheCellEmptyForALaterInitialiser) {
  in_child([] {
    // Resolving a level installs nothing by itself. A request for off ends here, so the cell stays
    // empty and a later callback request can still be the first.
    const ResolvedLogLevel off = resolve_log_level("OFF");
    EXPECT_TRUE(off.off);
    EXPECT_FALSE(logging_outcome().has_value());
    EXPECT_FALSE(klog::enabled(Level::Error, klog::kTarget));

    Recorder rec;
    const LoggingOutcome o = init_callback_logging(resolve_log_level("debug").filter, record_event, &rec);
    EXPECT_EQ(o.kind, LoggingOutcomeKind::Callback);
    EXPECT_EQ(logging_outcome(), o);
    klog::debug("reached");
    EXPECT_EQ(rec.snapshot().size(), 1u);
  });
}

// ---- the level gate in the caller ----

TEST(LevelGateTest, FollowsWhatIsInstalled) {
  in_child([] {
    // Nothing installed: every level is refused before the route is asked.
    for (Level l : {Level::Trace, Level::Error}) EXPECT_FALSE(klog::level_may_pass(l));
    std::atomic<int> formats{0};
    klog::error(klog::format("{}", Counted{&formats}));
    EXPECT_EQ(formats.load(), 0);

    // A subscriber: the most verbose level of any directive passes the gate,
    // even when the default is stricter; the filter still decides per target.
    Recorder rec;
    // The least level over both directives is Debug, so the gate lets Debug through whatever the
    // target and refuses Trace at once. The filter then admits the python target and refuses
    // klog::kTarget, whose limit is the default error.
    ASSERT_EQ(init_callback_logging("error,quillmarsh::sql::kernel::python=debug", record_event, &rec).kind,
              LoggingOutcomeKind::Callback);
    EXPECT_FALSE(klog::level_may_pass(Level::Trace));
    EXPECT_TRUE(klog::level_may_pass(Level::Debug));
    klog::event(Level::Debug, "quillmarsh::sql::kernel::python", nullptr, "below the default, enabled here");
    klog::event(Level::Debug, klog::kTarget, nullptr, "below the default");
    klog::event(Level::Trace, "quillmarsh::sql::kernel::python", nullptr, klog::format("{}", Counted{&formats}));
    EXPECT_EQ(formats.load(), 0);
    const auto got = rec.snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "below the default, enabled here");

    // The test observer sees everything while on; off, the filter's gate is back.
    struct Null final : klog::Sink {
      void on_event(const klog::Record&) noexcept override {}
    } observer;
    // The observer is a local object known by its address, so it has to be taken off again before
    // the lambda ends.
    ASSERT_TRUE(klog::detail::set_observer(&observer));
    EXPECT_TRUE(klog::level_may_pass(Level::Trace));
    ASSERT_TRUE(klog::detail::set_observer(nullptr));
    EXPECT_FALSE(klog::level_may_pass(Level::Trace));
    EXPECT_TRUE(klog::level_may_pass(Level::Debug));
  });
}

TEST(LevelGateTest, AFilterThatAdmitsNothingClosesTheGate) {
  in_child([] {
    Recorder rec;
    // The only directive is off, so the least level is kLevelOff and even Error stops at the gate.
    ASSERT_EQ(init_callback_logging("quillmarsh::sql::kernel=off", record_event, &rec).kind,
              LoggingOutcomeKind::Callback);
    EXPECT_FALSE(klog::level_may_pass(Level::Error));
    klog::error("dropped");
    EXPECT_TRUE(rec.snapshot().empty());
  });
}

// Nothing is logged under a lock the fork handler takes (a log callback may
// fork): builds with the loop checks stop at the call, whether or not the
// event would be delivered.
TEST(LockRulesTest, AnEventLoggedUnderALockOfTheForkHandlerStopsTheProcess) {
#if defined(QMK_LOOP_CHECKS)
  // EXPECT_DEATH runs the block in a process of its own, so the lock is not held in the test
  // process. This test installs no sink for the event, which shows that the check does not depend
  // on delivery.
  EXPECT_DEATH(
      {
        at_fork::ObjectLock held;
        std::lock_guard lock(held);
        klog::debug("under a lock");
      },
      "fork lock check failed: an event logged at .*logging_test\\.cc:[0-9]+ \\(thread \".*\" holding "
      "Objects\\)");
#else
  GTEST_SKIP() << "the lock checks are compiled away in this build";
#endif
}

// A request for a log file opens it before it knows whether it decides (an
// open may wait on the outside world, which the set-up lock must never do):
// the files of the requests that lost are closed again, and so is the
// winner's when a host's bridge was there first.
TEST(LoggingCellTest, OnlyTheDecidingRequestKeepsItsLogFileOpen) {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor is among them each time, so
  // it cancels out when two counts are compared.
  const auto open_descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  TempDir dir;
  in_child([&] {
    constexpr int kThreads = 8;
    const size_t before = open_descriptors();
    LoggingOutcome outcomes[kThreads];
    at_once(kThreads, [&](int i) {
      outcomes[i] = init_logging({"warn", (dir.path() / ("log" + std::to_string(i) + ".txt")).string()});
    });
    // Eight requests leave one more descriptor: the files of the seven losers must be closed by
    // the time all requests have returned.
    EXPECT_EQ(open_descriptors(), before + 1);
    for (const auto& o : outcomes)
      EXPECT_EQ(o, (LoggingOutcome{LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, true}));
    klog::warn("once");
    size_t lines = 0;
    // A request that lost may or may not have created its file, so missing ones are skipped.
    // Summing over all eight shows that the event was written once, in whichever file won.
    for (int i = 0; i < kThreads; ++i) {
      const fs::path file = dir.path() / ("log" + std::to_string(i) + ".txt");
      if (fs::exists(file)) lines += lines_of(read_file(file)).size();
    }
    EXPECT_EQ(lines, 1u);
  });
  in_child([&] {
    const size_t before = open_descriptors();
    struct Quiet : klog::PlainLogger {
      bool enabled(Level, std::string_view) const noexcept override { return false; }
      void log(const klog::PlainRecord&) noexcept override {}
    } bridge;
    // The bridge has to be there first, or the file request would install the kernel's own sink.
    // That it refuses every event makes no difference to who owns the slot.
    ASSERT_TRUE(klog::install_plain_logger(&bridge));
    EXPECT_EQ(init_logging({std::nullopt, (dir.path() / "foreign.txt").string()}).kind,
              LoggingOutcomeKind::ForeignSubscriber);
    EXPECT_EQ(open_descriptors(), before);
  });
}

TEST(LazyFormatTest, BecomesAStringWhereOneIsKept) {
  // The conversion to std::string turns the result of klog::format into text here; when it is
  // passed to a log call instead, formatting waits until the event is accepted.
  const std::string kept = klog::format("{} of {}", 3, "chunks");
  EXPECT_EQ(kept, "3 of chunks");
}

// ---- the plain-record slot and the kernel subscriber exclude each other ----

struct PlainRecorder final : klog::PlainLogger {
  std::vector<std::tuple<Level, std::string, std::string>> got;
  // Levels rise with severity, so this admits Debug and above. starts_with compares characters
  // only and knows no "::" boundary, unlike the directive filter.
  bool enabled(Level level, std::string_view target) const noexcept override {
    return level >= Level::Debug && target.starts_with(klog::kTarget);
  }
  void log(const klog::PlainRecord& r) noexcept override {
    got.emplace_back(r.level, std::string(r.target), std::string(r.text));
  }
};

TEST(PlainLoggerTest, AnInstalledBridgeMakesTheKernelSetUpForeign) {
  in_child([] {
    PlainRecorder plain;
    ASSERT_TRUE(klog::install_plain_logger(&plain));
    EXPECT_FALSE(klog::install_plain_logger(&plain));
    EXPECT_TRUE(klog::enabled(Level::Debug, klog::kTarget));
    EXPECT_FALSE(klog::enabled(Level::Trace, klog::kTarget));

    const LoggingOutcome o = init_logging({"trace", std::nullopt});
    EXPECT_EQ(o, (LoggingOutcome{LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true}));
    EXPECT_TRUE(init_logging_error(o).has_value());
    Recorder rec;
    EXPECT_EQ(init_callback_logging(std::nullopt, record_event, &rec), o);
    // A bridge does not count as the kernel's subscriber, so this stays false although events are
    // being delivered.
    EXPECT_FALSE(klog::detail::subscriber_installed());

    // Events keep flowing to the bridge, flattened with quoted text values.
    klog::debug("opened", klog::kv("n", 2), klog::kv("id", "a \"b\""));
    klog::event(Level::Trace, klog::kTarget, nullptr, "below the bridge's level");
    ASSERT_EQ(plain.got.size(), 1u);
    EXPECT_EQ(plain.got[0],
              std::make_tuple(Level::Debug, std::string(klog::kTarget), std::string(R"(opened n=2 id="a \"b\"")")));
  });
}

TEST(PlainLoggerTest, AnInstalledKernelSinkRefusesTheBridge) {
  in_child([] {
    Recorder rec;
    EXPECT_EQ(init_callback_logging(std::nullopt, record_event, &rec).kind, LoggingOutcomeKind::Callback);
    PlainRecorder plain;
    // The exclusion works in this direction too, and the event below must reach the recorder
    // alone.
    EXPECT_FALSE(klog::install_plain_logger(&plain));
    EXPECT_FALSE(klog::plain_logger_installed());
    klog::warn("to the callback only");
    EXPECT_TRUE(plain.got.empty());
    EXPECT_EQ(rec.snapshot().size(), 1u);
  });
}

// ---- where events were raised ----

struct Located {
  std::string text;
  std::string file;
  uint32_t line;
};

struct LocationRecorder final : klog::PlainLogger {
  std::vector<Located> got;
  bool enabled(Level, std::string_view) const noexcept override { return true; }
  void log(const klog::PlainRecord& r) noexcept override {
    got.push_back({std::string(r.text), r.location.file, r.location.line});
  }
};

TEST(LocationTest, EveryKindOfCallCarriesItsOwnFileAndLine) {
  in_child([] {
    LocationRecorder plain;
    ASSERT_TRUE(klog::install_plain_logger(&plain));
    const std::string text = "a kept text";
    std::vector<uint32_t> lines;
    // __LINE__ and the log call share one source line through the comma operator. Splitting such a
    // statement could store a line number that is not the one the call reports.
    lines.push_back(__LINE__), klog::debug("literal");
    lines.push_back(__LINE__), klog::info(text, klog::kv("n", 1));
    lines.push_back(__LINE__), klog::warn(klog::format("formatted {}", 2));
    lines.push_back(__LINE__), klog::event(Level::Error, klog::kTarget, nullptr, "through event");
    klog::event(Level::Info, klog::kTarget, nullptr, klog::Message("from a binding", klog::Location{"b.py", 7}));
    klog::event(Level::Info, klog::kTarget, nullptr, klog::Message("no location", klog::Location{}));

    ASSERT_EQ(plain.got.size(), 6u);
    const std::vector<std::string> texts = {"literal", "a kept text n=1", "formatted 2", "through event"};
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(plain.got[i].text, texts[i]);
      EXPECT_EQ(plain.got[i].file, __FILE__) << texts[i];
      EXPECT_EQ(plain.got[i].line, lines[i]) << texts[i];
    }
    EXPECT_EQ(plain.got[4].file, "b.py");
    EXPECT_EQ(plain.got[4].line, 7u);
    EXPECT_EQ(plain.got[5].file, "");
    EXPECT_EQ(plain.got[5].line, 0u);
  });
}

// ---- a host's cancellation of a thread that logs ----

// A host thread whose cancellation is requested before it does `work`, so
// that any cancellation point inside `work` would act on it; it reaches a
// cancellation point of its own afterwards.
struct CancelledWorker {
  std::function<void()> work;
  // The handshake: the thread disables cancellation, sets ready and spins until go. The test
  // cancels it in between, so the request is pending by the time cancellation is enabled again.
  // worked is set only if work returns.
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  std::atomic<bool> worked{false};

  static void* run(void* arg) {
    auto* w = static_cast<CancelledWorker*>(arg);
    int state = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    w->ready = true;
    while (!w->go) std::this_thread::yield();
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
    w->work();
    w->worked = true;
    ::pthread_testcancel();
    // Reached only if the pending cancellation was lost, in which case the join yields null and
    // not PTHREAD_CANCELED.
    return nullptr;
  }
};

// Reads `n` bytes, or up to and including the next newline when n is 0.
std::string read_from(int fd, size_t n) {
  std::string out;
  char c = 0;
  // Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
  // or a read error ends the loop too, and the text is then shorter than asked for.
  while ((n == 0 || out.size() < n) && ::read(fd, &c, 1) == 1) {
    out += c;
    if (n == 0 && c == '\n') break;
  }
  return out;
}

// write_line is registered with null user data, so it finds its descriptor here. It is set before
// the callback is installed.
int g_callback_fd = -1;

void write_line(const char*, const char*, const char* message, void*) {
  const std::string line = std::string(message) + "\n";
  EXPECT_EQ(::write(g_callback_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST(CancelledLoggingTest, ALogCallThatMeetsACancellationWritesItsLineAndUnwindsAfter) {
  // The thread sets up the sink and logs a record into a pipe that is full
  // until the reader (this thread) drains it, after the cancellation was
  // requested: opening the log file and the blocked write are cancellation
  // points that must not act, the line goes out whole, and the thread ends
  // cancelled at its own next cancellation point. The sink is free for the
  // next record.
  struct Case {
    const char* name;
    std::function<void(int fd)> set_up;
  };
  const Case cases[] = {
      {"text sink on a log file",
       [](int fd) {
         // Opening the descriptor's /proc entry gives the sink a write end of its own on the same
         // pipe, through the ordinary path for a log file.
         const LoggingOutcome o =
             init_logging({"quillmarsh::sql::kernel=trace", "/proc/self/fd/" + std::to_string(fd)});
         EXPECT_TRUE(o.file_opened);
       }},
      {"host callback writing the record",
       [](int fd) {
         g_callback_fd = fd;
         EXPECT_EQ(init_callback_logging("quillmarsh::sql::kernel=trace", write_line, nullptr).kind,
                   LoggingOutcomeKind::Callback);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&] {
      const ScopedEnv no_color = quillmarsh::testing::env_var("NO_COLOR", "1");
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      ::fcntl(p[1], F_SETPIPE_SZ, 4096);
      ::fcntl(p[1], F_SETFL, O_NONBLOCK);
      // The capacity is counted rather than assumed: single bytes go in without blocking until the
      // pipe refuses one. Blocking mode is then restored, so that the next write has to wait for
      // the reader.
      size_t filled = 0;
      while (::write(p[1], "f", 1) == 1) ++filled;
      ::fcntl(p[1], F_SETFL, 0);

      CancelledWorker w;
      w.work = [&] {
        c.set_up(p[1]);
        klog::warn("written whole", klog::kv("n", 1));
      };
      pthread_t thread;
      ASSERT_EQ(::pthread_create(&thread, nullptr, &CancelledWorker::run, &w), 0);
      while (!w.ready) std::this_thread::yield();
      // ready guarantees that cancellation is already disabled, so this request stays pending
      // until the thread enables it again after go.
      ASSERT_EQ(::pthread_cancel(thread), 0);
      w.go = true;

      // Draining exactly the filler lets the blocked write finish and leaves the log line as the
      // next bytes in the pipe.
      EXPECT_EQ(read_from(p[0], filled), std::string(filled, 'f'));
      const std::string line = read_from(p[0], 0);
      // ends_with serves both cases: the text sink puts time and level before the message, the
      // callback does not.
      EXPECT_TRUE(line.ends_with("written whole n=1\n")) << line;
      void* result = nullptr;
      ASSERT_EQ(::pthread_join(thread, &result), 0);
      // Together with worked, this shows that the cancellation did act, and only after work had
      // returned.
      EXPECT_EQ(result, PTHREAD_CANCELED);
      EXPECT_TRUE(w.worked);

      // Logged from another thread: if the cancelled one had left a lock of the sink held, this
      // call would hang.
      klog::warn("after the cancel");
      EXPECT_TRUE(read_from(p[0], 0).ends_with("after the cancel\n"));
    });
  }
}

}  // namespace
}  // namespace quillmarsh::util::logging
