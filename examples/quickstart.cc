// A small tour of what the library offers so far: parse a connection target
// from a host and an HTTP path, show the default result settings and what a
// refused HTTP path looks like.
//
//   quickstart [host] [http_path]
#include <iostream>
#include <string>

#include "config/connection_config.h"
#include "config/result_config.h"
#include "kernel_error/error.h"

int main(int argc, char** argv) {
  using quillmarsh::config::ConnectionConfig;
  using quillmarsh::config::ResultConfig;

  const std::string host = argc > 1 ? argv[1] : "example.test";
  const std::string http_path = argc > 2 ? argv[2] : "/sql/1.0/warehouses/abc?o=123";

  auto target = ConnectionConfig::from_http_path(host, http_path);
  if (!target.has_value()) {
    std::cout << "connection target: " << target.error() << "\n";
    return 1;
  }
  std::cout << "connection target: " << target->debug_string() << "\n";

  ResultConfig results;
  if (auto applied = results.apply_client_conf("TARNWICK_MAX_CHUNKS_IN_MEMORY", "32"); !applied.has_value()) {
    std::cout << "result settings: " << applied.error() << "\n";
    return 1;
  }
  std::cout << "result settings: " << results.debug_string() << "\n";

  auto refused = ConnectionConfig::from_http_path(host, "/sql/2.0/clusters/xyz");
  if (!refused.has_value()) std::cout << "error record: " << refused.error() << "\n";
  return 0;
}
