// The REST transport itself: construction, the factory cell, addresses, the
// request pattern, response conversion and the session operations.
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <fmt/format.h>

#include "client/zub/error_body.h"
#include "client/zub/transport_internal.h"
#include "client/zub/zub_rest_transport.h"
#include "types/zub/requests.h"
#include "util/logging/klog.h"

namespace quillmarsh::client::zub {

namespace {
// Only letters, digits, "-", "_" and "~" stay as they are: "." is encoded
// too, so an id of ".." cannot become a dot segment of the path.
constexpr boost::urls::grammar::lut_chars kPlainIdChars =
    boost::urls::grammar::lut_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~");
}  // namespace

// Works byte by byte: "a/b c" becomes "a%2Fb%20c". A "/" in an id therefore cannot split a path
// segment, nor can "&" or "=" start another query item.
std::string encode_id(std::string_view id) { return boost::urls::encode(id, kPlainIdChars); }

// Only the reader's message is carried over; its own error code gives way to DataLoss. The kind
// "session" from create_session gives "Failed to parse session response: ...".
Error parse_failure(std::string_view kind, const Error& reader_error, std::string_view body) {
  return Error::data_loss().format("Failed to parse {} response: {} - body: {}", kind, reader_error.message,
                                   body_for_error(body));
}

// Objects must be owned by a shared_ptr because the session calls use shared_from_this, which
// throws std::bad_weak_ptr otherwise. The constructor is private, so std::make_shared cannot reach
// it and new is used here.
std::shared_ptr<ZubRestTransport> ZubRestTransport::create(std::string host, std::string warehouse_id,
                                                           TransportConfig config,
                                                           std::shared_ptr<http::QuillmarshHttpClient> http_client) {
  return std::shared_ptr<ZubRestTransport>(
      new ZubRestTransport(std::move(host), std::move(warehouse_id), config, std::move(http_client)));
}

// These four members are const and read without a lock; only the reader factory arrives later,
// under factory_mu_.
ZubRestTransport::ZubRestTransport(std::string host, std::string warehouse_id, TransportConfig config,
                                   std::shared_ptr<http::QuillmarshHttpClient> http_client)
    : host_(std::move(host)),
      warehouse_id_(std::move(warehouse_id)),
      config_(config),
      http_client_(std::move(http_client)) {}

void ZubRestTransport::set_reader_factory(std::shared_ptr<transport::ReaderFactory> factory) {
  std::lock_guard lock(factory_mu_);
  // The first factory wins. A rejected one stays in the parameter, which outlives the lock guard,
  // so it is released after the unlock.
  if (!factory_) factory_ = std::move(factory);
}

// Returns a copy of the pointer, so the caller can use the factory without holding the lock; null
// while none has been set.
std::shared_ptr<transport::ReaderFactory> ZubRestTransport::reader_factory() const {
  std::lock_guard lock(factory_mu_);
  return factory_;
}

std::string ZubRestTransport::debug_string() const {
  // The host appears as it was given, trailing slashes included, and of the factory only its
  // presence is shown.
  return fmt::format("ZubRestTransport {{ host: {:?}, warehouse_id: {:?}, config: {}, reader_factory: {:?} }}", host_,
                     warehouse_id_, config_.debug_string(), reader_factory() ? "<set>" : "<not set>");
}

std::string ZubRestTransport::base_url() const {
  std::string_view host = host_;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return fmt::format("{}/api/2.0/sql", host);
}

std::string ZubRestTransport::statement_url(const std::string& statement_id) const {
  return fmt::format("{}/statements/{}", base_url(), encode_id(statement_id));
}

// Takes no reference of its own to the transport, so the caller must keep the object alive until
// this coroutine ends, as create_session and delete_session do with self.
Async<std::string> ZubRestTransport::send(http::Method method, std::string url, std::optional<std::string> json_body,
                                          retry::RequestType request_type, http::Headers extra_headers) const {
  http::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  // Only a request with a body gets a content type. Extra headers are appended without a check for
  // duplicates.
  if (json_body) request.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : extra_headers) request.headers.push_back(std::move(h));
  request.body = std::move(json_body);
  KERNEL_CO_ASSIGN_OR_RETURN(http::HttpResponse response,
                             co_await http_client_->execute(std::move(request), request_type));
  co_return std::move(response.body);
}

Async<std::string> ZubRestTransport::read_answer(http::Method method, std::string url,
                                                 retry::RequestType request_type) const {
  co_return co_await send(method, std::move(url), std::nullopt, request_type);
}

// Moves the parts out of its own copy of the response. A failure returns only the error, so a
// caller that still needs the statement id must save it beforehand.
Result<ExecuteResponse> ZubRestTransport::convert_response(types::zub::StatementExecutionResponse response) {
  ExecuteResponse out;
  if (response.result) {
    types::zub::ResultData& data = *response.result;
    transport::ExecuteResultData part;
    // An absent link list stays absent and an empty one stays an empty list, so readers can tell
    // them apart.
    if (data.external_links) {
      std::vector<types::tarnwick::TarnwickLink> links;
      links.reserve(data.external_links->size());
      for (const types::zub::ExternalLink& link : *data.external_links) {
        // One link that cannot be converted fails the whole response; no partial list is returned.
        KERNEL_ASSIGN_OR_RETURN(types::tarnwick::TarnwickLink converted,
                                types::tarnwick::TarnwickLink::from_external_link(link));
        links.push_back(std::move(converted));
      }
      part.external_links = std::move(links);
    }
    part.chunk_index = data.chunk_index;
    part.row_offset = data.row_offset;
    part.row_count = data.row_count;
    part.byte_count = data.byte_count;
    part.next_chunk_index = data.next_chunk_index;
    part.next_chunk_internal_link = std::move(data.next_chunk_internal_link);
    part.attachment = std::move(data.attachment);
    out.result = std::move(part);
  }
  out.statement_id = std::move(response.statement_id);
  out.status = std::move(response.status);
  out.manifest = std::move(response.manifest);
  return out;
}

// ---- sessions ----

Async<std::string> ZubRestTransport::create_session(std::optional<std::string> catalog,
                                                    std::optional<std::string> schema,
                                                    std::map<std::string, std::string> session_conf) {
  // Keeps the transport alive across the co_await even if the caller drops its last reference
  // meanwhile.
  const auto self = shared_from_this();
  std::string url = base_url() + "/sessions";
  types::zub::CreateSessionRequest body{warehouse_id_, std::move(catalog), std::move(schema), std::move(session_conf)};
  klog::debug(klog::format("Creating session at {}", url));
  KERNEL_CO_ASSIGN_OR_RETURN(std::string json, body.to_json());
  KERNEL_CO_ASSIGN_OR_RETURN(std::string text, co_await send(http::Method::Post, std::move(url), std::move(json),
                                                             retry::RequestType::CreateSession));
  Result<types::zub::CreateSessionResponse> parsed = types::zub::CreateSessionResponse::from_json(text);
  if (!parsed) co_return parse_failure("session", parsed.error(), text);
  klog::debug(klog::format("Created session: {}", parsed->session_id));
  co_return std::move(parsed->session_id);
}

Async<void> ZubRestTransport::delete_session(std::string session_id) {
  const auto self = shared_from_this();
  std::string url =
      fmt::format("{}/sessions/{}?warehouse_id={}", base_url(), encode_id(session_id), encode_id(warehouse_id_));
  klog::debug(klog::format("Deleting session at {}", url));
  Result<std::string> sent =
      co_await send(http::Method::Delete, std::move(url), std::nullopt, retry::RequestType::CloseSession);
  if (!sent) {
    // A request that was never built is the caller's to handle, so its error is returned; other
    // failures end in the warning and success below.
    if (is_build_failure(sent.error())) co_return std::move(sent).error();
    klog::warn("delete_session failed after HTTP retries; server-side session will be reclaimed by idle timeout",
               klog::kv("session_id", session_id), klog::kv("error", sent.error()));
    co_return ok();
  }
  klog::debug(klog::format("Deleted session: {}", session_id));
  co_return ok();
}

// Needs both the code and the message prefix. The prefix must match the request loop's wording, or
// delete_session would log such a failure and report success.
bool is_build_failure(const Error& error) {
  return error.code == ErrorCode::InvalidArgument && error.message.starts_with("Failed to build request: ");
}

}  // namespace quillmarsh::client::zub
