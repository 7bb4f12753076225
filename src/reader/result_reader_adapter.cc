/*
 * Indexes the manifest's columns by position, then rebuilds the schema field by field from that
 * index, leaving the input schema and its fields unmodified.
 */
#include "reader/result_reader_adapter.h"

#include <unordered_map>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

namespace quillmarsh::reader {

SchemaPtr ResultReaderAdapter::augment_schema_with_manifest(const SchemaPtr& schema,
                                                            const types::zub::ResultManifest& manifest) {
  // Holds pointers into `manifest`, which outlives this call. With columns at positions 0, 2 and 2
  // and three fields, field 1 finds no entry and field 2 gets the third column.
  std::unordered_map<int32_t, const types::zub::ColumnInfo*> by_position;
  for (const auto& column : manifest.schema.columns) {
    if (column.position < 0) continue;
    by_position[column.position] = &column;  // a later column with the same position wins
  }

  arrow::FieldVector fields;
  fields.reserve(static_cast<size_t>(schema->num_fields()));
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    const auto it = by_position.find(i);
    if (it == by_position.end()) {
      fields.push_back(field);
      continue;
    }
    const types::zub::ColumnInfo& column = *it->second;
    // Fields are shared, so the keys go into a copy; writing to the field's own metadata would
    // show through to its other holders.
    auto metadata = field->metadata() ? field->metadata()->Copy() : std::make_shared<arrow::KeyValueMetadata>();
    // Set replaces an existing key in place or appends; it cannot fail.
    auto set = [&metadata](std::string_view key, std::string value) {
      (void)metadata->Set(std::string(key), std::move(value));
    };
    set(kTypeNameKey, column.type_name);
    set(kTypeTextKey, column.type_text);
    // An absent optional writes nothing, so a value the field already had under that key survives.
    if (column.type_precision) set(kTypePrecisionKey, std::to_string(*column.type_precision));
    if (column.type_scale) set(kTypeScaleKey, std::to_string(*column.type_scale));
    if (column.type_interval_type) set(kTypeIntervalTypeKey, *column.type_interval_type);
    // WithMetadata replaces the whole set, so the field's other keys remain only because the copy
    // carried them.
    fields.push_back(field->WithName(column.name)->WithMetadata(std::move(metadata)));
  }
  return arrow::schema(std::move(fields), schema->metadata());
}

}  // namespace quillmarsh::reader
