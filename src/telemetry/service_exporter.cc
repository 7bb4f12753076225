/*
 * Builds the endpoint once from the host, then sends each upload envelope to it as a JSON POST. An
 * export parses the URL, serializes the request and awaits the HTTP client in that order, and the
 * first step to fail ends it, so a bad URL or unwritable body sends nothing.
 */
#include "telemetry/service_exporter.h"

#include <boost/url/parse.hpp>

#include "client/http/quillmarsh_http_client.h"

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

boost::asio::awaitable<ExportOutcome> QuillmarshTelemetryExporter::export_request(TelemetryRequest request) {
  // Parsed on every call: the endpoint is fixed, but a bad one must fail each
  // export the same way.
  const auto url = boost::urls::parse_uri(endpoint_);
  if (!url.has_value()) {
    co_return ExportOutcome::failure(TelemetryExportError::export_failed(url.error().message()));
  }
  std::string body;
  body.reserve(128);
  {
    // Scoped so this text is destroyed before the await below, rather than kept in the coroutine
    // frame during the request.
    auto text = to_json_text(request);
    if (!text.has_value()) {
      co_return ExportOutcome::failure(TelemetryExportError::serialization(text.error().message));
    }
    body.append(*text);
  }

  client::http::HttpRequest post;
  post.method = client::http::Method::Post;
  post.url = std::string(url->buffer());
  post.headers.emplace_back("content-type", "application/json");
  post.body = std::move(body);

  auto response = co_await http_client_->execute(std::move(post), client::retry::RequestType::TelemetryExport);
  if (!response.has_value()) {
    co_return ExportOutcome::failure(TelemetryExportError::export_failed(response.error().to_string()));
  }
  co_return ExportOutcome::success();
}

}  // namespace quillmarsh::telemetry
