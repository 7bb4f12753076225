/*
 * Sends one batch of records as a single request through the given exporter. Both a failed
 * serialization and a failed export end as a DEBUG log line, so the awaiting flush gets no error
 * value and nothing is retried here.
 */
#include "telemetry/exporter.h"

#include "util/logging/klog.h"

namespace quillmarsh::telemetry {

std::string TelemetryExportError::to_string() const {
  switch (kind) {
    case Kind::Serialization: return fmt::format("telemetry serialization failed: {}", detail);
    case Kind::Export: return fmt::format("telemetry export failed: {}", detail);
  }
  return fmt::format("telemetry export failed: {}", detail);
}

boost::asio::awaitable<void> export_batch(std::shared_ptr<TelemetryExporter> exporter,
                                          std::vector<TelemetryFrontendLog> records) {
  auto request = TelemetryRequest::from_logs(records);
  // Destroys the records before the upload is awaited, so they do not stay in memory beside the
  // request built from them.
  records.clear();
  if (!request.has_value()) {
    klog::event(klog::Level::Debug, kExporterLogTarget, nullptr, "failed to serialize telemetry batch",
                klog::kv("error", request.error().to_string()));
    co_return;
  }
  const ExportOutcome outcome = co_await exporter->export_request(std::move(*request));
  if (!outcome.ok()) {
    klog::event(klog::Level::Debug, kExporterLogTarget, nullptr, "failed to export telemetry batch",
                klog::kv("error", outcome.error->to_string()));
  }
}

}  // namespace quillmarsh::telemetry
