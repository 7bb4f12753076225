// The strict JSON reader over each response record the service sends
// (statement response, session creation, result chunks). Properties: a text
// the reader accepts is one JSON document, and the same document written
// again by Boost.JSON reads back to the same record. (A number beyond the
// range of a double, legal in a skipped member, Boost writes as "Infinity",
// which is no JSON: such documents are not written again.)
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fuzz_support.h"
#include "types/zub/result_data.h"
#include "types/zub/statement_response.h"

using namespace quillmarsh;
using namespace quillmarsh::types::zub;

namespace {

std::optional<std::string> reserialized(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 256;  // deeper than the reader's own limit
  const boost::json::value doc = boost::json::parse(text, ec, {}, options);
  QMK_FUZZ_CHECK(!ec, "accepted text is no JSON document: %s", ec.message().c_str());
  std::string again = boost::json::serialize(doc);
  boost::json::parse(again, ec, {}, options);
  if (ec) return std::nullopt;
  return again;
}

size_t links(const std::optional<std::vector<ExternalLink>>& l) { return l ? l->size() + 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const auto record = [&] { return reserialized(text); };
  if (const auto r = StatementExecutionResponse::from_json(text)) {
    const auto written = record();
    if (!written) return 0;
    const auto again = StatementExecutionResponse::from_json(*written);
    QMK_FUZZ_CHECK(again.has_value(), "rewritten document refused: %s", again.error().message.c_str());
    QMK_FUZZ_CHECK(again->statement_id == r->statement_id && again->status.state == r->status.state &&
                   again->status.sql_state == r->status.sql_state &&
                   again->status.num_modified_rows == r->status.num_modified_rows &&
                   again->manifest.has_value() == r->manifest.has_value() &&
                   again->result.has_value() == r->result.has_value());
    if (r->result) {
      QMK_FUZZ_CHECK(again->result->attachment == r->result->attachment &&
                     links(again->result->external_links) == links(r->result->external_links));
    }
  }
  if (const auto r = CreateSessionResponse::from_json(text)) {
    const auto written = record();
    if (!written) return 0;
    const auto again = CreateSessionResponse::from_json(*written);
    QMK_FUZZ_CHECK(again.has_value() && again->session_id == r->session_id);
  }
  if (const auto r = GetChunksResponse::from_json(text)) {
    const auto written = record();
    if (!written) return 0;
    const auto again = GetChunksResponse::from_json(*written);
    QMK_FUZZ_CHECK(again.has_value() && again->chunk_index == r->chunk_index && again->attachment == r->attachment &&
                   links(again->external_links) == links(r->external_links));
  }
  return 0;
}
