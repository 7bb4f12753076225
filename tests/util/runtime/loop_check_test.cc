#include "util/runtime/loop_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/peers.h"
#include "util/runtime/cancellation.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::util::runtime {
namespace {

// Where a check runs.
enum class Place { Outside, Loop0, Loop1, Compute, OwnContext };

const char* name_of(Place p) {
  switch (p) {
    case Place::Outside: return "outside";
    case Place::Loop0: return "loop 0";
    case Place::Loop1: return "loop 1";
    case Place::Compute: return "compute thread";
    case Place::OwnContext: return "a test's own io_context";
  }
  return "?";
}

// Runs `check` at `place` and returns once it has (a failed check in a
// checked build ends the process there).
void run_at(Place place, Runtime& rt, const std::function<void()>& check) {
  std::promise<void> ran;
  auto run = [&] {
    check();
    ran.set_value();
  };
  switch (place) {
    case Place::Outside: run(); break;
    case Place::Loop0: asio::post(rt.loop_executor(0), run); break;
    case Place::Loop1: asio::post(rt.loop_executor(1), run); break;
    case Place::Compute: asio::post(rt.compute_context(), run); break;
    case Place::OwnContext: {
      asio::io_context own;
      asio::post(own, run);
      own.run();
      break;
    }
  }
  ran.get_future().wait();
}

struct Case {
  const char* check;
  std::function<void(Runtime&)> run;  // the check, written where it is tested
  std::vector<Place> holds;           // where it holds; it fails everywhere else
};

#if defined(QMK_LOOP_CHECKS)
// What the calling thread is, as a failed check describes it.
std::string described(Place p) {
  switch (p) {
    case Place::Loop0:
    case Place::Loop1: return "thread \"qmk-check\": a loop of runtime \"qmk-check\"";
    case Place::Compute: return "thread \"qmk-check-cpu\": a compute thread of runtime \"qmk-check\"";
    case Place::Outside:
    case Place::OwnContext: return ": outside every runtime";
  }
  return "";
}

std::string escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("()[]{}.*+?|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}
#endif

// Each check, at each place: where it holds it returns; where it does not, a
// checked build aborts naming the check, this file and the line and the
// thread, and any other build goes on as if it held.
TEST(LoopCheckTest, EachCheckAtEachPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto rt = Runtime::create("qmk-check", 2);
  const std::vector<Case> cases = {
      {"QMK_ASSERT_ON_LOOP(rt.loop_context(0))",
       [](Runtime& rt) { QMK_ASSERT_ON_LOOP(rt.loop_context(0)); },
       {Place::Loop0}},
      {"QMK_ASSERT_ON_A_LOOP()",
       [](Runtime&) { QMK_ASSERT_ON_A_LOOP(); },
       {Place::Outside, Place::Loop0, Place::Loop1, Place::OwnContext}},
      {"QMK_ASSERT_OFF_LOOP()",
       [](Runtime&) { QMK_ASSERT_OFF_LOOP(); },
       {Place::Outside, Place::Compute, Place::OwnContext}},
      {"QMK_ASSERT_OFF_RUNTIME()", [](Runtime&) { QMK_ASSERT_OFF_RUNTIME(); }, {Place::Outside, Place::OwnContext}},
  };
  const Place places[] = {Place::Outside, Place::Loop0, Place::Loop1, Place::Compute, Place::OwnContext};
  for (const Case& c : cases) {
    for (Place place : places) {
      SCOPED_TRACE(std::string(c.check) + " at " + name_of(place));
      const auto check = [&] { run_at(place, *rt, [&] { c.run(*rt); }); };
      const bool holds = std::find(c.holds.begin(), c.holds.end(), place) != c.holds.end();
#if defined(QMK_LOOP_CHECKS)
      if (!holds) {
        EXPECT_DEATH(check(), "loop check failed: " + escaped(c.check) + " at .*loop_check_test\\.cc:[0-9]+ \\(.*" +
                                  escaped(described(place)) + "\\)");
        continue;
      }
#endif
      (void)holds;
      check();
    }
  }
}

// In a forked child a loop of the runtime as it was in the parent is not
// this process's: nothing runs work placed there, and the loop's own lock
// may be held for ever by a thread the child does not have. The child's
// own loops (the runtime revived) and contexts of no runtime are. A checked
// build stops where such work is placed.
TEST(LoopCheckTest, ALoopOfTheParentsIsCaughtInAForkedChild) {
  QMK_SKIP_UNDER_TSAN();
  auto rt = Runtime::create("qmk-check", 2);
  const asio::any_io_executor parents = rt->loop_executor(0);
  EXPECT_TRUE(loop_check::placed_in_this_process(parents));
  EXPECT_TRUE(testing::exited_cleanly(testing::run_forked(
      [&] {
        asio::io_context own;
        const bool live = loop_check::placed_in_this_process(rt->executor()) &&
                          loop_check::placed_in_this_process(rt->loop_executor(0)) &&
                          loop_check::placed_in_this_process(own.get_executor());
#if defined(QMK_LOOP_CHECKS)
        return live && !loop_check::placed_in_this_process(parents);
#else
        return live && loop_check::placed_in_this_process(parents);  // not known
#endif
      },
      60)));
#if defined(QMK_LOOP_CHECKS)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A task spawned on it in the child: the child aborts there.
  EXPECT_EXIT(
      {
        const pid_t pid = fork();
        if (pid == 0) {
          auto token = CancellationToken::create();
          token->spawn(parents, []() -> asio::awaitable<void> { co_return; }(), "a task of the child's");
          _exit(0);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "loop check failed: QMK_ASSERT_LIVE_LOOP\\(ex\\) at .*cancellation\\.cc:[0-9]+");
#endif
}

// A condition is not even evaluated where the checks are off.
TEST(LoopCheckTest, ConditionsCostNothingWhenOff) {
  int evaluated = 0;
  auto counted = [&] {
    ++evaluated;
    return true;
  };
  QMK_LOOP_CHECK_(counted(), "counted");
#if defined(QMK_LOOP_CHECKS)
  EXPECT_EQ(evaluated, 1);
#else
  EXPECT_EQ(evaluated, 0);
#endif
}

}  // namespace
}  // namespace quillmarsh::util::runtime
