#include "telemetry/service_exporter.h"

namespace quillmarsh::telemetry {

std::string telemetry_endpoint(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string base;
  if (host.starts_with("http://") || host.starts_with("https://")) {
    base = std::string(host);
  } else {
    base = "https://" + std::string(host);
  }
  return base + "/telemetry-ext";
}

}  // namespace quillmarsh::telemetry
