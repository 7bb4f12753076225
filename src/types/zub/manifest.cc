/*
 * Maps the manifest's compression text to a codec and codecs to their display names.
 */
#include "types/zub/manifest.h"

namespace quillmarsh::types::zub {

std::string_view compression_codec_name(CompressionCodec codec) noexcept {
  switch (codec) {
    case CompressionCodec::None: return "None";
    case CompressionCodec::Lz4Frame: return "Lz4Frame";
  }
  return "";
}

std::ostream& operator<<(std::ostream& os, CompressionCodec codec) { return os << compression_codec_name(codec); }

CompressionCodec compression_codec(const std::optional<ResultManifest>& manifest) noexcept {
  // An absent result_compression compares unequal to the text, so it needs no test of its own.
  if (manifest && manifest->result_compression == "LZ4_FRAME") return CompressionCodec::Lz4Frame;
  return CompressionCodec::None;
}

}  // namespace quillmarsh::types::zub
