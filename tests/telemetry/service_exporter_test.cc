#include "telemetry/service_exporter.h"

#include <gtest/gtest.h>

namespace quillmarsh::telemetry {
namespace {

TEST(ServiceExporterTest, EndpointFromHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"warehouse-host//", "https://warehouse-host/telemetry-ext"},
      {"http://warehouse-host/", "http://warehouse-host/telemetry-ext"},
      {"https://h.example:8443", "https://h.example:8443/telemetry-ext"},
      {"HTTPS://h", "https://HTTPS://h/telemetry-ext"},  // the scheme test is case-sensitive
      {"", "https:///telemetry-ext"},
      {"///", "https:///telemetry-ext"},
  };
  for (const auto& [host, endpoint] : cases) EXPECT_EQ(telemetry_endpoint(host), endpoint) << host;
}

}  // namespace
}  // namespace quillmarsh::telemetry
