/*
 * Runs a Python script once, on first use, to write data files into a temporary directory, then
 * serves them by name as bytes, text or parsed JSON. A failing script aborts the test program.
 */
#include "support/arrow_fixtures.h"

#include <cstdio>
#include <cstdlib>

#include "support/peers.h"

namespace quillmarsh::testing {

const ArrowFixtures& ArrowFixtures::get() {
  static const ArrowFixtures fixtures;  // the directory lives as long as the process
  return fixtures;
}

ArrowFixtures::ArrowFixtures() {
  // Completed before the fixtures object in get(), so it is destroyed after it.
  static TempDir dir;
  dir_ = dir.path();
  const std::string script = std::string(QMK_SOURCE_DIR) + "/tests/support/arrow_fixtures.py";
  if (run_command({QMK_PYTHON, script, dir_.string()}) != 0) {
    std::fprintf(stderr, "test fixture failure: %s %s failed\n", QMK_PYTHON, script.c_str());
    std::abort();
  }
}

std::vector<uint8_t> ArrowFixtures::bytes(const std::string& name) const {
  const std::string t = read_file(path(name));
  return {t.begin(), t.end()};
}

std::string ArrowFixtures::text(const std::string& name) const { return read_file(path(name)); }

boost::json::value ArrowFixtures::json(const std::string& name) const { return boost::json::parse(text(name)); }

}  // namespace quillmarsh::testing
