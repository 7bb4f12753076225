// The exporter that posts telemetry to the service's telemetry endpoint
// through the session's HTTP client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "telemetry/exporter.h"

namespace quillmarsh::client::http {
class QuillmarshHttpClient;
}

namespace quillmarsh::telemetry {

// "{base}/telemetry-ext": trailing slashes of the host removed, and
// "https://" put in front unless it already starts with "http://" or
// "https://".
std::string telemetry_endpoint(std::string_view host);

class QuillmarshTelemetryExporter final : public TelemetryExporter {
 public:
  // Cannot fail; a host that makes no valid URL fails each export instead.
  QuillmarshTelemetryExporter(std::string_view host, std::shared_ptr<client::http::QuillmarshHttpClient> http_client)
      : endpoint_(telemetry_endpoint(host)), http_client_(std::move(http_client)) {}

  // POSTs the request as JSON through the request loop (with authentication,
  // retried by the telemetry category). Any response the loop returns is a
  // success, unread; an Error of the loop is an Export failure carrying its
  // printed form. Logs nothing itself.
  boost::asio::awaitable<ExportOutcome> export_request(TelemetryRequest request) override;

  const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  std::string endpoint_;
  std::shared_ptr<client::http::QuillmarshHttpClient> http_client_;
};

}  // namespace quillmarsh::telemetry
