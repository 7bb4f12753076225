// Request bodies built from caller text (statement, parameters, tags).
// Properties: a body that is written is JSON and carries the texts
// unchanged; a request is refused only for text that is not UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>

#include "fuzz_support.h"
#include "types/zub/requests.h"
#include "util/text.h"

using namespace quillmarsh;

// Cuts the fuzz input into one parameter, one tag and the statement, predicts from their UTF-8
// validity whether serializing must succeed, then parses the written body and compares the
// statement and the parameter's type and value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  types::zub::ExecuteStatementRequest r;
  r.warehouse_id = "w";
  r.disposition = "INLINE";
  r.format = "ARROW_STREAM";
  // Braced initializers run left to right, so the same input gives the same fields on replay.
  r.parameters.push_back({in.ConsumeRandomLengthString(16), 1, in.ConsumeRandomLengthString(16),
                          in.ConsumeBool() ? std::optional(in.ConsumeRandomLengthString(64)) : std::nullopt});
  r.query_tags.push_back({in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(16)});
  // Takes all bytes still left, so it must follow the other reads.
  r.statement = in.ConsumeRemainingBytesAsString();

  const auto& p = r.parameters[0];
  // An absent value counts as valid; a lone 0xFF byte in one text makes this false.
  const bool all_utf8 = util::is_valid_utf8(r.statement) && util::is_valid_utf8(*p.name) &&
                        util::is_valid_utf8(p.type) && (!p.value || util::is_valid_utf8(*p.value)) &&
                        util::is_valid_utf8(r.query_tags[0].key) && util::is_valid_utf8(*r.query_tags[0].value);
  const auto body = r.to_json();
  // Equality fails both on refused valid text and on accepted invalid text.
  QMK_FUZZ_CHECK(body.has_value() == all_utf8);
  if (!body) return 0;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(*body, ec);
  QMK_FUZZ_CHECK(!ec, "the body is no JSON: %s", ec.message().c_str());
  QMK_FUZZ_CHECK(doc.at("statement").as_string() == r.statement);
  const auto& param = doc.at("parameters").at(0);
  QMK_FUZZ_CHECK(param.at("type").as_string() == p.type);
  // An absent value must appear as an explicit null, distinct from an empty string; at() throws if
  // the key is missing.
  QMK_FUZZ_CHECK(p.value ? param.at("value").as_string() == *p.value : param.at("value").is_null());
  return 0;
}
