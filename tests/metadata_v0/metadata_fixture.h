// Metadata calls against the local warehouse: a fresh duckdb with attached
// catalogs, schemas, tables with keys, views and fake routines; a session;
// helpers to run a call and read its stream into columns, and to see which
// catalog commands the service parsed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "metadata_v0/metadata.h"
#include "support/session/session_fixture.h"

namespace quillmarsh::testing {

using Texts = std::vector<std::optional<std::string>>;
using Ints = std::vector<std::optional<int64_t>>;

// A name no SQL of the test may touch raw: backtick, quote, backslash and
// every pattern character.
inline const std::string kHostile = "we`ird'na\\me %_*.|";

// A stream read to its end: its schema, batches and columns by name.
struct Listing {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  int64_t rows() const;
  Texts texts(const std::string& column) const;
  Ints ints(const std::string& column) const;
};

class MetadataTest : public WarehouseTest {
 protected:
  void SetUp() override;

  metadata_v0::Metadata md() const { return metadata_v0::Metadata(session->inner()); }

  // Runs a call and reads its stream to the end (the stream is released).
  Result<Listing> list(boost::asio::awaitable<Result<metadata_v0::StreamPtr>> call);
  // The same; fails the test on an error.
  Listing must(boost::asio::awaitable<Result<metadata_v0::StreamPtr>> call);

  // Statements the service received since the last mark, oldest first.
  std::vector<boost::json::object> statements_since_mark() const;
  void mark();

  std::optional<session::Session> session;

 private:
  size_t seen_ = 0;
};

metadata_v0::Identifier id(const std::string& text);
std::optional<metadata_v0::Identifier> oid(const std::string& text);
std::optional<metadata_v0::LikePattern> pat(const std::string& text);
inline constexpr auto none = std::nullopt;

// The SQL text of a statement the service received.
inline std::string sql_of(const boost::json::object& st) { return std::string(st.at("sql").as_string()); }

}  // namespace quillmarsh::testing
