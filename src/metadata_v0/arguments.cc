/*
 * Checks the arguments of metadata calls and wraps accepted text in Identifier or LikePattern,
 * whose constructors from text are private, so new text has to pass through create. A refused
 * argument comes back as an InvalidArgument error naming the first broken rule. Absent arguments
 * skip the checks and stay absent.
 */
#include "metadata_v0/arguments.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quillmarsh::metadata_v0 {
namespace {

Error refuse(std::string text) { return Error::invalid_argument().with_message(text); }

}  // namespace

Result<Identifier> Identifier::create(std::string_view text) {
  if (text.empty()) return refuse("identifier must not be empty");
  // Escaping in the SQL builder works on bytes; refusing malformed UTF-8
  // here keeps every name the service sees well-formed text.
  if (!util::is_valid_utf8(text)) return refuse("identifier must be valid UTF-8");
  // Trimming is only a test; the name is stored untrimmed, so " a " keeps its blanks.
  if (util::trim_unicode(text).empty()) return refuse("identifier must not be all whitespace");
  // Counts bytes, not characters: 128 two-byte letters are 256 bytes and are refused.
  if (text.size() > kMaxNameBytes) {
    return refuse(fmt::format("identifier exceeds {}-byte limit ({} bytes)", kMaxNameBytes, text.size()));
  }
  if (text.find('\0') != std::string_view::npos) return refuse("identifier must not contain a NUL byte");
  if (text.find('`') != std::string_view::npos) return refuse("identifier must not contain a backtick character");
  return Identifier(std::string(text));
}

Result<std::optional<Identifier>> Identifier::from_opt(const std::optional<std::string>& text) {
  if (!text) return std::optional<Identifier>();
  KERNEL_ASSIGN_OR_RETURN(auto id, create(*text));
  return std::optional<Identifier>(std::move(id));
}

Result<LikePattern> LikePattern::create(std::string_view text) {
  // Accepted before the white space test, which would refuse it because its trimmed text is empty.
  if (text.empty()) return LikePattern(std::string());
  if (!util::is_valid_utf8(text)) return refuse("LIKE pattern must be valid UTF-8");
  if (util::trim_unicode(text).empty()) {
    return refuse("LIKE pattern must not be all whitespace (pass None for \"match all\")");
  }
  if (text.size() > kMaxNameBytes) {
    return refuse(fmt::format("LIKE pattern exceeds {}-byte limit ({} bytes)", kMaxNameBytes, text.size()));
  }
  if (text.find('\0') != std::string_view::npos) return refuse("LIKE pattern must not contain a NUL byte");
  return LikePattern(std::string(text));
}

Result<std::optional<LikePattern>> LikePattern::from_opt(const std::optional<std::string>& text) {
  if (!text) return std::optional<LikePattern>();
  KERNEL_ASSIGN_OR_RETURN(auto p, create(*text));
  return std::optional<LikePattern>(std::move(p));
}

Result<std::pair<std::optional<Identifier>, std::optional<LikePattern>>> exact_catalog_and_pattern(
    const std::optional<std::string>& catalog, const std::optional<std::string>& pattern) {
  using Pair = std::pair<std::optional<Identifier>, std::optional<LikePattern>>;
  // Decided before Identifier::from_opt, which would refuse an empty catalog. The given pattern is
  // dropped unchecked, so even a malformed one gives no error here, and value() holds because
  // create accepts the empty pattern.
  if (catalog && catalog->empty()) return Pair(std::nullopt, LikePattern::create("").value());
  KERNEL_ASSIGN_OR_RETURN(auto c, Identifier::from_opt(catalog));
  KERNEL_ASSIGN_OR_RETURN(auto p, LikePattern::from_opt(pattern));
  return Pair(std::move(c), std::move(p));
}

}  // namespace quillmarsh::metadata_v0
