// Result-data fixtures written by pyarrow and the lz4 package (the script
// arrow_fixtures.py beside this file), so that the bytes the readers decode
// never come from the code under test. Generated once per test program into
// a temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace quillmarsh::testing {

class ArrowFixtures {
 public:
  // The fixtures of this process, made on first use.
  static const ArrowFixtures& get();

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  // A fixture's bytes, e.g. bytes("ipc/mixed.lz4").
  std::vector<uint8_t> bytes(const std::string& name) const;
  std::string text(const std::string& name) const;
  boost::json::value json(const std::string& name) const;

 private:
  ArrowFixtures();
  std::filesystem::path dir_;
};

}  // namespace quillmarsh::testing
