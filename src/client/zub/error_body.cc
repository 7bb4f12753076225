/*
 * Turns a raw response body into text for an error message. body_for_error runs the steps in a
 * fixed order: invalid UTF-8 is replaced, mask_link_headers rewrites header values,
 * strip_url_queries shortens URLs, and only then is the length checked. Both rewriting passes scan
 * from left to right into a new string without a JSON parser, so a cut-off or non-JSON body takes
 * the same path. skip_json_value tells the masking pass where a value ends.
 */
#include "client/zub/error_body.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quillmarsh::client::zub {
namespace {

bool url_ends_at(char c) {
  // The cast matters where char is signed: bytes of 0x80 and up would be negative there, pass the
  // `<= 0x20` test and end a URL at its first non-ASCII character.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '`' || u == 0x7f;
}

// Also the JSON spelling with escaped slashes ("https:\/\/...").
bool starts_with_scheme(std::string_view s, size_t at) {
  const std::string_view rest = s.substr(at);
  for (std::string_view scheme : {"http://", "https://", "http:\\/\\/", "https:\\/\\/"}) {
    if (util::starts_with_ascii_ci(rest, scheme)) return true;
  }
  return false;
}

// Every URL without what follows its path.
std::string strip_url_queries(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (!starts_with_scheme(body, i)) {
      out.push_back(body[i++]);
      continue;
    }
    size_t end = i;
    while (end < body.size()) {
      // An escaped slash is consumed as a pair. Otherwise its backslash would count as an end
      // character and `https:\/\/h\/a` would stop right after `https:`.
      if (body[end] == '\\' && end + 1 < body.size() && body[end + 1] == '/') {
        end += 2;
      } else if (url_ends_at(body[end])) {
        break;
      } else {
        ++end;
      }
    }
    std::string_view url = body.substr(i, end - i);
    const size_t cut = url.find_first_of("?#");
    out.append(cut == std::string_view::npos ? url : url.substr(0, cut));
    i = end;
  }
  return out;
}

// Index just past the JSON value starting at `at` (a string, or an object
// or array with strings inside skipped whole); npos when it does not end.
size_t skip_json_value(std::string_view s, size_t at) {
  if (at >= s.size()) return std::string_view::npos;
  if (s[at] == '"') {
    for (size_t i = at + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number, true, false or null runs up to the next delimiter. Unlike a string or container, one
  // that reaches the end of the text yields s.size(), not npos.
  if (s[at] != '{' && s[at] != '[') {
    size_t i = at;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  for (size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Strings are skipped whole so that brackets inside them do not change the depth: for
      // `{"a":"}"}` the quoted brace is passed over and the result is 9. The index is set to next
      // - 1 because the loop adds one.
      const size_t next = skip_json_value(s, i);
      if (next == std::string_view::npos) return next;
      i = next - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The value of every "http_headers" member masked; a value that does not
// end masks the rest of the body.
std::string mask_link_headers(std::string_view body) {
  constexpr std::string_view key = "\"http_headers\"";
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = body.find(key, pos);
    if (at == std::string_view::npos) break;
    size_t v = at + key.size();
    while (v < body.size() && (body[v] == ' ' || body[v] == '\t' || body[v] == '\r' || body[v] == '\n')) ++v;
    // Without a colon the match is not a member name, so it is copied through unchanged and the
    // search resumes behind it.
    if (v >= body.size() || body[v] != ':') {
      out.append(body.substr(pos, v - pos));
      pos = v;
      continue;
    }
    ++v;
    while (v < body.size() && (body[v] == ' ' || body[v] == '\t' || body[v] == '\r' || body[v] == '\n')) ++v;
    out.append(body.substr(pos, v - pos));
    // The mask carries its own quotes, so `"http_headers": {"k":"v"}, "n":1` becomes
    // `"http_headers": "[REDACTED]", "n":1` and still reads as JSON.
    out.append("\"[REDACTED]\"");
    const size_t end = skip_json_value(body, v);
    if (end == std::string_view::npos) return out;
    pos = end;
  }
  out.append(body.substr(pos));
  return out;
}

}  // namespace

std::string body_for_error(std::string_view body) {
  std::string text = strip_url_queries(mask_link_headers(util::utf8_lossy(body)));
  // The limit applies to the cleaned text, while the byte count in the suffix is that of the
  // original body. A 10000-byte body that cleans down to 3000 bytes is returned whole, without a
  // suffix.
  if (text.size() <= kErrorBodyLimit) return text;
  const std::string_view kept = util::truncate_utf8(text, kErrorBodyLimit);
  return fmt::format("{}... ({} bytes)", kept, body.size());
}

}  // namespace quillmarsh::client::zub
