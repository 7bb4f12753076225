// The request a browser sends to the loopback listener after the login, as
// the listener reads it (the bytes up to the first line feed, or all it got)
// and as the flow takes the code from it. Properties: only the request line
// counts (headers change nothing); the response is one of the two pages;
// a code comes out only with exactly the state the flow sent, and it is
// the code the request carried; every text taken out is valid UTF-8.
#include <string>

#include "auth/oauth/callback.h"
#include "fuzz_support.h"
#include "util/text.h"

using namespace quillmarsh;
using namespace quillmarsh::auth::oauth;

namespace {

constexpr std::string_view kState = "Zq8-fuzz_state";

std::string describe(const Result<CallbackResult>& r) {
  if (!r) return "E " + r.error().message;
  if (const auto* s = std::get_if<CallbackSuccess>(&*r)) return "S " + s->code + '\0' + s->state;
  const auto& f = std::get<CallbackFailure>(*r);
  return "F " + f.error + '\0' + (f.error_description ? "1" + *f.error_description : "0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request = fuzz::as_text(data, size);
  std::optional<std::string> response;
  const auto outcome = CallbackServer::handle_request(request, response);

  const size_t nl = request.find('\n');
  if (nl != std::string_view::npos) {
    std::optional<std::string> line_response;
    const auto line_only = CallbackServer::handle_request(request.substr(0, nl + 1), line_response);
    QMK_FUZZ_CHECK(describe(line_only) == describe(outcome) && line_response == response,
                   "the bytes after the request line changed the outcome");
  }
  static const std::string kOk = CallbackServer::format_response(200, CallbackServer::kSuccessPage);
  static const std::string kBad = CallbackServer::format_response(400, CallbackServer::kErrorPage);
  QMK_FUZZ_CHECK(!response || *response == kOk || *response == kBad);
  if (!outcome) {
    QMK_FUZZ_CHECK(!response || *response == kBad);
    return 0;
  }

  const auto code = authorization_code(*outcome, kState);
  if (const auto* failure = std::get_if<CallbackFailure>(&*outcome)) {
    QMK_FUZZ_CHECK(response == kBad);
    QMK_FUZZ_CHECK(!code.has_value());
    QMK_FUZZ_CHECK(util::is_valid_utf8(failure->error));
    QMK_FUZZ_CHECK(util::is_valid_utf8(failure->error_description.value_or("")));
    return 0;
  }
  const auto& success = std::get<CallbackSuccess>(*outcome);
  QMK_FUZZ_CHECK(response == kOk);
  QMK_FUZZ_CHECK(util::is_valid_utf8(success.code) && util::is_valid_utf8(success.state));
  if (success.state == kState) {
    QMK_FUZZ_CHECK(code.has_value() && *code == success.code);
  } else {
    QMK_FUZZ_CHECK(!code.has_value(), "state '%s' gave a code", success.state.c_str());
  }
  return 0;
}
