/*
 * Gives result readers their input from a live HTTP service. execute blocks on plain requests,
 * opening a session the first time, and reshapes the answer into what a reader factory takes. The
 * later parts of the same statement then come from the two coroutines, which go through client_
 * and return errors to the caller, while set-up and execute end the program on failure. Both
 * routes present the same token.
 */
#include "support/service_transport.h"

#include <cstdio>
#include <cstdlib>

#include "auth/pat.h"
#include "support/peers.h"
#include "types/zub/statement_response.h"

namespace quillmarsh::testing {

namespace asio = boost::asio;
using client::transport::ChunkLinkFetchResult;
using client::transport::ExecuteResponse;
using client::transport::InlineChunk;
using types::tarnwick::TarnwickLink;

namespace {

// The token has to equal the one make_client installs, as one session's statements are started
// with this and read with that.
const std::vector<std::string> kAuth = {"Authorization: Bearer test-token", "Content-Type: application/json"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ServiceTransport: %s\n", what.c_str());
  std::abort();
}

// Keeps the order of the links, which get_result_chunks relies on when it takes the last one as
// the page's end. The first link that cannot be converted fails the whole list.
Result<std::vector<TarnwickLink>> convert_links(const std::vector<types::zub::ExternalLink>& links) {
  std::vector<TarnwickLink> out;
  out.reserve(links.size());
  for (const auto& l : links) {
    KERNEL_ASSIGN_OR_RETURN(auto link, TarnwickLink::from_external_link(l));
    out.push_back(std::move(link));
  }
  return out;
}

}  // namespace

ServiceTransport::ServiceTransport(std::string host, std::shared_ptr<client::http::QuillmarshHttpClient> client)
    : host_(std::move(host)), client_(std::move(client)) {}

std::shared_ptr<client::http::QuillmarshHttpClient> ServiceTransport::make_client(
    std::chrono::nanoseconds read_timeout) {
  client::http::HttpClientConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.read_timeout = read_timeout;
  config.user_agent = "qmk-test/1.0";
  client::http::RetryConfigs retries{};
  // A reference, so the settings below land in the table passed to create. The other categories
  // keep their value-initialized settings.
  auto& zub = retries[static_cast<size_t>(client::retry::RetryCategory::Zub)];
  zub.min_wait = std::chrono::milliseconds(10);
  zub.max_wait = std::chrono::milliseconds(50);
  zub.overall_timeout = std::chrono::seconds(30);
  zub.max_retries = 2;
  auto made = client::http::QuillmarshHttpClient::create(config, retries);
  if (!made) die(made.error().to_string());
  auto provider = std::make_shared<auth::pat::PersonalAccessToken>("test-token");
  if (!(*made)->set_auth_provider(provider)) die("could not install the token");
  return *made;
}

// The session id is kept for later calls and has no lock, so calls must not overlap.
ExecuteResponse ServiceTransport::execute(const std::string& sql, const boost::json::object& extra) {
  if (session_id_.empty()) {
    auto r = plain_request("POST", host_ + "/api/2.0/sql/sessions", R"({"warehouse_id":"wh"})", kAuth);
    if (r.status != 200) die("session: " + r.body);
    // The parsed document is a temporary that lasts until the end of this statement, long enough
    // for the id to be copied out.
    session_id_ = boost::json::parse(r.body).at("session_id").as_string().c_str();
  }
  boost::json::object body{{"warehouse_id", "wh"},      {"statement", sql},
                           {"session_id", session_id_}, {"disposition", "EXTERNAL_LINKS"},
                           {"format", "ARROW_STREAM"},  {"result_compression", "LZ4_FRAME"},
                           {"wait_timeout", "30s"}};
  // Applied last, so a member of extra replaces a default of the same name: {"wait_timeout": "0s"}
  // overrides the 30s above.
  for (const auto& [k, v] : extra) body[k] = v;
  auto r = plain_request("POST", host_ + "/api/2.0/sql/statements", boost::json::serialize(body), kAuth);
  if (r.status != 200) die("statement: " + r.body);
  auto parsed = types::zub::StatementExecutionResponse::from_json(r.body);
  if (!parsed) die(parsed.error().to_string());

  ExecuteResponse out;
  out.statement_id = parsed->statement_id;
  out.status = parsed->status;
  out.manifest = parsed->manifest;
  if (parsed->result) {
    const auto& d = *parsed->result;
    client::transport::ExecuteResultData data;
    data.chunk_index = d.chunk_index;
    data.row_offset = d.row_offset;
    data.row_count = d.row_count;
    data.byte_count = d.byte_count;
    data.next_chunk_index = d.next_chunk_index;
    data.next_chunk_internal_link = d.next_chunk_internal_link;
    // An absent list stays unset, while an empty one arrives as an empty list.
    if (d.external_links) {
      auto links = convert_links(*d.external_links);
      if (!links) die(links.error().to_string());
      data.external_links = std::move(*links);
    }
    data.attachment = d.attachment;
    out.result = std::move(data);
  }
  return out;
}

Async<ChunkLinkFetchResult> ServiceTransport::get_result_chunks(std::string statement_id, int64_t chunk_index,
                                                                int64_t row_offset) {
  // Counted before the request goes out, so a failed page counts too, and retries inside the
  // client do not add to it.
  ++page_calls_;
  client::http::HttpRequest req;
  req.url = fmt::format("{}/api/2.0/sql/statements/{}/result/chunks/{}", host_, statement_id, chunk_index);
  // Offset 0 is left out of the URL, while 250 appends "?row_offset=250".
  if (row_offset >= 1) req.url += fmt::format("?row_offset={}", row_offset);
  KERNEL_CO_ASSIGN_OR_RETURN(auto response,
                             co_await client_->execute(std::move(req), client::retry::RequestType::GetResultChunks));
  auto parsed = types::zub::GetChunksResponse::from_json(response.body);
  if (!parsed) {
    co_return Error::internal().format("Failed to parse chunks response: {} - body: {}", parsed.error().to_string(),
                                       response.body);
  }
  ChunkLinkFetchResult out;
  if (parsed->external_links) {
    KERNEL_CO_ASSIGN_OR_RETURN(out.links, convert_links(*parsed->external_links));
  }
  out.next_chunk_index = parsed->next_chunk_index;
  // The page's own next index wins. Without one the last link decides: if it names chunk 5 as
  // next, the page does too.
  if (!out.next_chunk_index && !out.links.empty()) out.next_chunk_index = out.links.back().next_chunk_index;
  if (!out.links.empty()) {
    int64_t next = 0;
    const auto& last = out.links.back();
    // The next page starts where the last link ends: offset 200 with 100 rows gives 300. A sum
    // beyond int64 is held at INT64_MAX. A page without links leaves next_row_offset at its
    // default.
    if (__builtin_add_overflow(last.row_offset, last.row_count, &next)) next = INT64_MAX;
    out.next_row_offset = next;
  }
  out.has_more = out.next_chunk_index.has_value();
  co_return out;
}

// Asks the same address as a link page but expects the data in the answer itself, and leaves
// page_calls_ alone.
Async<InlineChunk> ServiceTransport::get_inline_chunk(std::string statement_id, int64_t chunk_index,
                                                      int64_t row_offset) {
  client::http::HttpRequest req;
  req.url = fmt::format("{}/api/2.0/sql/statements/{}/result/chunks/{}", host_, statement_id, chunk_index);
  if (row_offset >= 1) req.url += fmt::format("?row_offset={}", row_offset);
  KERNEL_CO_ASSIGN_OR_RETURN(auto response,
                             co_await client_->execute(std::move(req), client::retry::RequestType::GetResultChunks));
  auto parsed = types::zub::GetChunksResponse::from_json(response.body);
  if (!parsed) co_return std::move(parsed).error();
  // Tests presence only, so a row count of 0 passes.
  if (!parsed->attachment || !parsed->row_count) {
    co_return Error::internal().with_message("inline chunk without attachment or row count");
  }
  InlineChunk out;
  // Position fields the service omits are taken from the request, so asking for chunk 2 at row 200
  // yields those numbers.
  out.chunk_index = parsed->chunk_index.value_or(chunk_index);
  out.row_offset = parsed->row_offset.value_or(row_offset);
  out.row_count = *parsed->row_count;
  out.next_chunk_index = parsed->next_chunk_index;
  out.attachment = std::move(*parsed->attachment);
  co_return out;
}

}  // namespace quillmarsh::testing
