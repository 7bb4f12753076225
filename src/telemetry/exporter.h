// The delivery side of telemetry: an exporter takes one upload envelope and
// delivers it, once. Implementations are shared by reference counting.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "telemetry/model.h"

namespace quillmarsh::telemetry {

// The failure of one export.
struct TelemetryExportError {
  enum class Kind : uint8_t {
    Serialization,  // writing the request as JSON failed; `detail` is the writer's error
    Export,         // delivering it failed; `detail` is the message
  };
  Kind kind = Kind::Export;
  std::string detail;

  static TelemetryExportError serialization(std::string error) { return {Kind::Serialization, std::move(error)}; }
  static TelemetryExportError export_failed(std::string message) { return {Kind::Export, std::move(message)}; }

  // "telemetry serialization failed: {error}" / "telemetry export failed: {message}".
  std::string to_string() const;
};

// Success, or the failure of one export. Both are final for the batch.
struct ExportOutcome {
  std::optional<TelemetryExportError> error;

  bool ok() const noexcept { return !error.has_value(); }
  static ExportOutcome success() { return {}; }
  static ExportOutcome failure(TelemetryExportError e) { return {std::move(e)}; }
};

class TelemetryExporter {
 public:
  virtual ~TelemetryExporter() = default;

  // Delivers one request. Nothing is retried at this level. An export must
  // honour cancellation of the awaiting coroutine (a bounded flush abandons
  // it by cancelling).
  virtual boost::asio::awaitable<ExportOutcome> export_request(TelemetryRequest request) = 0;
};

// Builds one request from the records and exports it. Failures end as a DEBUG
// event; the records are released either way and never sent again.
boost::asio::awaitable<void> export_batch(std::shared_ptr<TelemetryExporter> exporter,
                                          std::vector<TelemetryFrontendLog> records);

// Target of the DEBUG events of serialisation and export failures.
inline constexpr std::string_view kExporterLogTarget = "quillmarsh_sql_kernel::telemetry::exporter";

}  // namespace quillmarsh::telemetry

template <>
struct fmt::formatter<quillmarsh::telemetry::TelemetryExportError> : fmt::formatter<std::string_view> {
  auto format(const quillmarsh::telemetry::TelemetryExportError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
