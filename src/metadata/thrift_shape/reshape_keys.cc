// SHOW KEYS and SHOW FOREIGN KEYS to the JDBC primary-key and
// cross-reference listings. Everything comes from the server batch; the
// call's arguments play no part.
#include <arrow/api.h>

#include "metadata/thrift_shape/layouts.h"
#include "metadata/thrift_shape/reshape.h"

namespace quillmarsh::metadata::thrift_shape {

// Has no fallback for the catalog: without a catalogName column TABLE_CAT is null in each row. A
// missing tableName or col_name instead fails a batch that has rows, because those fields are
// non-nullable.
Result<BatchPtr> reshape_primary_keys(const arrow::RecordBatch& batch) {
  KERNEL_ASSIGN_OR_RETURN(auto cat, utf8_column(batch, "catalogName"));
  KERNEL_ASSIGN_OR_RETURN(auto schem, utf8_column(batch, "namespace"));
  KERNEL_ASSIGN_OR_RETURN(auto table, utf8_column(batch, "tableName"));
  KERNEL_ASSIGN_OR_RETURN(auto column, utf8_column(batch, "col_name"));
  // A keySeq value that does not fit int32 turns into null and the key is still listed, since
  // KEY_SEQ is nullable.
  KERNEL_ASSIGN_OR_RETURN(auto seq, int32_column(batch, "keySeq"));
  KERNEL_ASSIGN_OR_RETURN(auto name, utf8_column(batch, "constraintName"));
  return make_layout_batch(
      GET_PRIMARY_KEYS_SCHEMA(),
      {std::move(cat), std::move(schem), std::move(table), std::move(column), std::move(seq), std::move(name)},
      batch.num_rows(), "reshape primary_keys");
}

// The "parent" columns describe the referenced table and the plain ones the table that holds the
// foreign key. If orders.customer_id refers to customers.id, parentTableName "customers" becomes
// PKTABLE_NAME and tableName "orders" becomes FKTABLE_NAME. Exchanging the two groups would pass
// each type check, as the fields are alike.
Result<BatchPtr> reshape_foreign_keys(const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto pk_cat, utf8_column(batch, "parentCatalogName"));
  KERNEL_ASSIGN_OR_RETURN(auto pk_schem, utf8_column(batch, "parentNamespace"));
  KERNEL_ASSIGN_OR_RETURN(auto pk_table, utf8_column(batch, "parentTableName"));
  KERNEL_ASSIGN_OR_RETURN(auto pk_column, utf8_column(batch, "parentColName"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_cat, utf8_column(batch, "catalogName"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_schem, utf8_column(batch, "namespace"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_table, utf8_column(batch, "tableName"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_column, utf8_column(batch, "col_name"));
  KERNEL_ASSIGN_OR_RETURN(auto seq, int32_column(batch, "keySeq"));
  // The constraint name belongs to the foreign key and goes to FK_NAME; PK_NAME is filled with
  // nulls. In reshape_primary_keys the same server column feeds PK_NAME.
  KERNEL_ASSIGN_OR_RETURN(auto fk_name, utf8_column(batch, "constraintName"));
  // Read as int16 to match DEFERRABILITY; a value such as 40000, above the int16 maximum of 32767,
  // becomes null.
  KERNEL_ASSIGN_OR_RETURN(auto deferrability, int16_column(batch, "deferrability"));
  // UPDATE_RULE and DELETE_RULE share this array, so callers see null for both whatever the server
  // batch holds. It is copied into the list twice and therefore not moved.
  KERNEL_ASSIGN_OR_RETURN(auto null_rule, null_int16(rows));
  KERNEL_ASSIGN_OR_RETURN(auto null_text, null_utf8(rows));
  return make_layout_batch(GET_CROSS_REFERENCE_SCHEMA(),
                           {
                               std::move(pk_cat),         // PKTABLE_CAT
                               std::move(pk_schem),       // PKTABLE_SCHEM
                               std::move(pk_table),       // PKTABLE_NAME
                               std::move(pk_column),      // PKCOLUMN_NAME
                               std::move(fk_cat),         // FKTABLE_CAT
                               std::move(fk_schem),       // FKTABLE_SCHEM
                               std::move(fk_table),       // FKTABLE_NAME
                               std::move(fk_column),      // FKCOLUMN_NAME
                               std::move(seq),            // KEY_SEQ
                               null_rule,                 // UPDATE_RULE
                               null_rule,                 // DELETE_RULE
                               std::move(fk_name),        // FK_NAME
                               null_text,                 // PK_NAME
                               std::move(deferrability),  // DEFERRABILITY
                           },
                           rows, "reshape foreign_keys");
}

}  // namespace quillmarsh::metadata::thrift_shape
