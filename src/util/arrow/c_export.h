// Schemas and arrays handed to a host through the Arrow C Data Interface,
// safe around the host's forks.
//
// Arrow's C bridge takes the private data of every struct it fills (one per
// node of the type: a batch of ten columns makes eleven) from Arrow's default
// pool, which no caller can change, and gives it back there when the struct
// is released. In the pyarrow wheel that pool is mimalloc, whose locks fork()
// does not take (see util/arrow/memory.h). So each export here, and each
// release callback it hands out (on every node: a host may move a child out
// and release it on its own), runs under a lock that the fork handler takes:
// when the host forks, no thread is inside that pool through the library.
// Exports and releases share the lock and never wait for each other; a fork
// waits for those under way. Under it run only Arrow's bridge and the
// freeing of the data the struct held (to the library's pool and page
// mappings): nothing logged, no host code, no I/O.
#pragma once

#include <arrow/c/abi.h>

namespace arrow {
class Array;
class RecordBatch;
class Schema;
class Status;
}  // namespace arrow

namespace quillmarsh::util::arrow_c {

// As arrow::ExportSchema, arrow::ExportArray and arrow::ExportRecordBatch;
// a failure fills nothing.
arrow::Status export_schema(const arrow::Schema& schema, ArrowSchema* out);
arrow::Status export_array(const arrow::Array& array, ArrowArray* out, ArrowSchema* out_type);
arrow::Status export_record_batch(const arrow::RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema);

}  // namespace quillmarsh::util::arrow_c
