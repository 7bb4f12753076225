// The exporter that posts telemetry to the service's telemetry endpoint
// through the session's HTTP client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "telemetry/exporter.h"

namespace quillmarsh::telemetry {

// "{base}/telemetry-ext": trailing slashes of the host removed, and
// "https://" put in front unless it already starts with "http://" or
// "https://".
std::string telemetry_endpoint(std::string_view host);

}  // namespace quillmarsh::telemetry
