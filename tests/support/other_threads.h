#pragma once

// Header only, with nothing but the standard library and Linux's /proc, so a
// host program that links no test support (it loads the library as a plugin
// does) can use it too.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmarsh::testing {

// Whether every thread of this process but the calling one sleeps (waits in
// the kernel), as /proc/self/task/<tid>/stat says ("tid (name) S ...").
inline bool other_threads_sleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(") ");
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'S') return false;
  }
  return true;
}

}  // namespace quillmarsh::testing
