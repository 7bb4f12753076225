// Client-side result settings and the textual keys through which a session
// configuration map (or a C setter) changes them. These keys are consumed by
// the client and never reach the server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/result.h"

namespace quillmarsh::config {

enum class ClientConfKey : uint8_t {
  TarnwickEnabled,
  TarnwickLinkPrefetchWindow,
  TarnwickMaxChunksInMemory,
  InlineMaxChunksInMemory,
  ComplexTypesAsJson,
  IntervalsAsString,
};

inline constexpr std::array<ClientConfKey, 6> kClientConfKeys = {
    ClientConfKey::TarnwickEnabled,           ClientConfKey::TarnwickLinkPrefetchWindow,
    ClientConfKey::TarnwickMaxChunksInMemory, ClientConfKey::InlineMaxChunksInMemory,
    ClientConfKey::ComplexTypesAsJson,        ClientConfKey::IntervalsAsString,
};
static_assert(static_cast<size_t>(ClientConfKey::IntervalsAsString) + 1 == kClientConfKeys.size(),
              "a client conf key was added: list it");

// The canonical key text, e.g. "tarnwick_enabled".
std::string_view client_conf_key_text(ClientConfKey key) noexcept;

// Matches a canonical key text without regard to ASCII case; no trimming.
std::optional<ClientConfKey> parse_client_conf_key(std::string_view name) noexcept;

// Most downloaded chunks the presigned-link reader may hold: peak memory
// grows with it, so larger requests are clamped.
inline constexpr uint64_t kTarnwickMaxChunksCeiling = 256;

struct ResultConfig {
  // Ask for presigned external links rather than inline results only.
  bool tarnwick_enabled = true;
  uint64_t tarnwick_link_prefetch_window = 10;  // at least 1
  uint64_t tarnwick_max_chunks_in_memory = 16;  // 1 to 256
  uint64_t inline_max_chunks_in_memory = 4;     // at least 1
  bool complex_types_as_json = false;
  bool intervals_as_string = false;

  // Applies one textual key/value pair. Booleans take "true"/"false" (ASCII
  // case and surrounding white space ignored); integers take a positive
  // decimal with an optional "+". On failure (InvalidArgument) the record is
  // unchanged.
  Result<void> apply_client_conf(std::string_view key, std::string_view value);

  // ResultConfig { tarnwick_enabled: true, ... }
  std::string debug_string() const;
};

}  // namespace quillmarsh::config
