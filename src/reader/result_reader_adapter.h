// Gives the fields of a reader's schema the names and service type
// information of the manifest's columns.
#pragma once

#include "reader/result_reader.h"
#include "types/zub/manifest.h"

namespace quillmarsh::reader {

// Field-metadata keys written from a manifest column.
inline constexpr std::string_view kTypeNameKey = "quillmarsh.type_name";
inline constexpr std::string_view kTypeTextKey = "quillmarsh.type_text";
inline constexpr std::string_view kTypePrecisionKey = "quillmarsh.type_precision";
inline constexpr std::string_view kTypeScaleKey = "quillmarsh.type_scale";
inline constexpr std::string_view kTypeIntervalTypeKey = "quillmarsh.type_interval_type";

struct ResultReaderAdapter {
  // A new schema whose field i takes the name and type metadata of the
  // manifest column whose `position` is i (the last such column wins;
  // negative positions are ignored). Types, nullability and the schema's own
  // metadata stay; fields no column names are copied unchanged, and columns
  // naming no field are ignored. Never fails.
  static SchemaPtr augment_schema_with_manifest(const SchemaPtr& schema, const types::zub::ResultManifest& manifest);
};

}  // namespace quillmarsh::reader
