/*
 * Answers the loop checks from the calling thread's current runtime and loop, and describes that
 * thread on stderr before a failed check aborts.
 */
#include "util/runtime/loop_check.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/runtime/runtime.h"

namespace quillmarsh::util::runtime::loop_check {

// A compute thread has a runtime but no loop, so it fails here.
bool on_a_loop() noexcept { return current_loop() != nullptr || !inside_runtime(); }
bool off_loop() noexcept { return current_loop() == nullptr; }
bool off_runtime() noexcept { return !inside_runtime(); }

void failed(const char* check, const char* file, int line) noexcept {
  // Zeroed, so a failed name lookup prints as empty.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string where;
  // Null is tested first because both other branches dereference rt.
  if (const Runtime* rt = current_runtime(); rt == nullptr) {
    where = "outside every runtime";
  } else if (current_loop() != nullptr) {
    where = "a loop of runtime \"" + rt->thread_name() + "\"";
  } else {
    where = "a compute thread of runtime \"" + rt->thread_name() + "\"";
  }
  std::fprintf(stderr, "loop check failed: %s at %s:%d (thread \"%s\": %s)\n", check, file, line, name, where.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quillmarsh::util::runtime::loop_check
