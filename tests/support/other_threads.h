#pragma once

// Header only, with nothing but the standard library and Linux's /proc, so a
// host program that links no test support (it loads the library as a plugin
// does) can use it too.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmarsh::testing {

// The state of a thread of this process as its /proc/self/task/<tid>/stat
// says ("tid (name) S ..."): 'S' while it waits in the kernel (on a futex,
// for a lock), '?' when the thread is gone.
inline char thread_state(const std::filesystem::path& task) {
  std::ifstream stat(task / "stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(") ");
  return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}
inline char thread_state(pid_t tid) {
  return thread_state(std::filesystem::path("/proc/self/task") / std::to_string(tid));
}

// Whether every thread of this process but the calling one sleeps (waits in
// the kernel).
inline bool other_threads_sleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    const char state = thread_state(task.path());
    if (state != '?' && state != 'S') return false;
  }
  return true;
}

}  // namespace quillmarsh::testing
