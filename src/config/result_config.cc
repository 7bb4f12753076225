/*
 * Turns textual key/value pairs into typed result settings. A key is first matched to its enum
 * value, which then decides whether the value is read as a boolean or as a positive integer. Each
 * field is written only after its value has passed validation, so a failed call leaves the record
 * untouched.
 */
#include "config/result_config.h"

#include <fmt/format.h>

#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::config {
namespace {

// Decides which parser apply_client_conf uses: a key missing from this list is read as an integer.
bool is_boolean_key(ClientConfKey key) {
  return key == ClientConfKey::TarnwickEnabled || key == ClientConfKey::ComplexTypesAsJson ||
         key == ClientConfKey::IntervalsAsString;
}

std::string recognised_keys() {
  std::string out = "[";
  for (size_t i = 0; i < kClientConfKeys.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::quote(client_conf_key_text(kClientConfKeys[i]));
  }
  return out + "]";
}

}  // namespace

std::string_view client_conf_key_text(ClientConfKey key) noexcept {
  switch (key) {
    case ClientConfKey::TarnwickEnabled: return "tarnwick_enabled";
    case ClientConfKey::TarnwickLinkPrefetchWindow: return "tarnwick_link_prefetch_window";
    case ClientConfKey::TarnwickMaxChunksInMemory: return "tarnwick_max_chunks_in_memory";
    case ClientConfKey::InlineMaxChunksInMemory: return "inline_max_chunks_in_memory";
    case ClientConfKey::ComplexTypesAsJson: return "complex_types_as_json";
    case ClientConfKey::IntervalsAsString: return "intervals_as_string";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "";
}

// A linear scan over kClientConfKeys, so a key is recognised only if that array lists it.
// "TARNWICK_ENABLED" matches, " tarnwick_enabled" does not.
std::optional<ClientConfKey> parse_client_conf_key(std::string_view name) noexcept {
  for (const ClientConfKey key : kClientConfKeys) {
    if (util::iequals_ascii(name, client_conf_key_text(key))) return key;
  }
  return std::nullopt;
}

Result<void> ResultConfig::apply_client_conf(std::string_view key, std::string_view value) {
  const std::optional<ClientConfKey> parsed = parse_client_conf_key(key);
  if (!parsed) {
    return Error::invalid_argument().format(
        "unknown client conf key {}; recognised client-side result knobs are {}. (Server session confs like "
        "ANSI_MODE / TIMEZONE go through session_conf, not here.)",
        util::quote(key), recognised_keys());
  }
  // Errors name the canonical key, whatever case the caller typed, but quote the value untrimmed
  // so that stray characters are visible.
  const std::string_view name = client_conf_key_text(*parsed);
  const std::string_view trimmed = util::trim_unicode(value);

  if (is_boolean_key(*parsed)) {
    const std::string lowered = util::ascii_lower(trimmed);
    if (lowered != "true" && lowered != "false") {
      return Error::invalid_argument().format(R"(client conf '{}' expects "true" or "false", got {})", name,
                                              util::quote(value));
    }
    const bool flag = lowered == "true";
    switch (*parsed) {
      case ClientConfKey::TarnwickEnabled: tarnwick_enabled = flag; break;
      case ClientConfKey::ComplexTypesAsJson: complex_types_as_json = flag; break;
      // Stands for IntervalsAsString, the one boolean key left. A new boolean key needs its own
      // case, or it would silently set this field.
      default: intervals_as_string = flag; break;
    }
    return ok();
  }

  std::optional<uint64_t> number = util::parse_u64(trimmed, /*allow_plus=*/true);
  // Zero is refused here because the integer settings must be at least 1.
  if (!number || *number == 0) {
    return Error::invalid_argument().format("client conf '{}' expects a positive integer, got {}", name,
                                            util::quote(value));
  }
  switch (*parsed) {
    case ClientConfKey::TarnwickLinkPrefetchWindow: tarnwick_link_prefetch_window = *number; break;
    case ClientConfKey::TarnwickMaxChunksInMemory:
      // Too large a request is lowered with a warning rather than refused: 1000 is stored as 256,
      // while 256 itself passes unchanged. The other two integer keys have no upper limit here.
      if (*number > kTarnwickMaxChunksCeiling) {
        klog::warn("clamping tarnwick_max_chunks_in_memory to the ceiling (peak RSS scales with this knob)",
                   klog::kv("requested", *number), klog::kv("ceiling", kTarnwickMaxChunksCeiling));
        number = kTarnwickMaxChunksCeiling;
      }
      tarnwick_max_chunks_in_memory = *number;
      break;
    // Stands for InlineMaxChunksInMemory; a new integer key needs its own case above.
    default: inline_max_chunks_in_memory = *number; break;
  }
  return ok();
}

std::string ResultConfig::debug_string() const {
  return fmt::format(
      "ResultConfig {{ tarnwick_enabled: {}, tarnwick_link_prefetch_window: {}, tarnwick_max_chunks_in_memory: {}, "
      "inline_max_chunks_in_memory: {}, complex_types_as_json: {}, intervals_as_string: {} }}",
      tarnwick_enabled, tarnwick_link_prefetch_window, tarnwick_max_chunks_in_memory, inline_max_chunks_in_memory,
      complex_types_as_json, intervals_as_string);
}

}  // namespace quillmarsh::config
