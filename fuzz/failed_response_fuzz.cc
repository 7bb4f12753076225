// Failed-response decoding: the service's error object (bare or wrapped) or
// a raw body, and the trimmed body of a failed download. Properties: the
// error's kind follows the status alone and its message starts with the
// caller's context; a download body comes back short, on one line, without
// the link's query values or the values of its headers.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "client/http/http_error.h"
#include "fuzz_support.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto status = in.ConsumeIntegralInRange<uint16_t>(100, 599);
  const std::string url = "https://store.test/chunk?" + in.ConsumeRandomLengthString(200);
  const client::http::Headers headers{{"x-store-token", in.ConsumeRandomLengthString(64)}};
  const std::string body = in.ConsumeRemainingBytesAsString();

  const kernel_error::Error e = client::http::http_error(status, body, "HTTP 4xx");
  QMK_FUZZ_CHECK(e.code == kernel_error::Error::from_http_status(status).code);
  QMK_FUZZ_CHECK(e.http_status == status);
  QMK_FUZZ_CHECK(e.message.starts_with("HTTP 4xx: "));
  QMK_FUZZ_CHECK(!e.sql_state || e.sql_state->size() == 5);

  const std::string shown = client::http::download_error_body(body, url, headers);
  QMK_FUZZ_CHECK(shown.size() <= 256 + 3, "%zu bytes", shown.size());
  QMK_FUZZ_CHECK(shown.find('\n') == std::string::npos && shown.find('\r') == std::string::npos);
  // A value of letters and digits (what signatures and tokens are made of)
  // never shows, unless the mask itself spells it.
  const auto hidden = [&shown](std::string_view value) {
    bool alnum = value.size() >= 4;
    for (const char c : value) alnum = alnum && std::isalnum(static_cast<unsigned char>(c));
    if (!alnum || std::string_view("[REDACTED]").find(value) != std::string_view::npos) return;
    QMK_FUZZ_CHECK(shown.find(value) == std::string::npos, "value %.*s shows in %s", static_cast<int>(value.size()),
                   value.data(), shown.c_str());
  };
  hidden(headers.front().second);
  std::string_view query(url);
  query.remove_prefix(query.find('?') + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::string_view param = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), param.size() + 1));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    hidden(param.substr(eq + 1));
  }
  return 0;
}
