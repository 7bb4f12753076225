// Schemas and arrays handed to a host through the Arrow C Data Interface,
// safe around the host's forks.
//
// Arrow's C bridge takes the private data of every struct it fills (one per
// node of the type: a batch of ten columns makes eleven) from Arrow's default
// pool, which no caller can change, and gives it back there when the struct
// is released. In the pyarrow wheel that pool is mimalloc, whose locks fork()
// does not take (see util/arrow/memory.h). So each export here, and each
// release callback it hands out (on every node: a host may move a child out
// and release it on its own), takes its turn at a lock that the fork handler
// takes: when the host forks, no thread is inside that pool through the
// library. Exports and releases share the lock and never wait for each
// other; a fork waits for those under way.
//
// Under the lock runs only Arrow's bridge: nothing logged, no I/O, no host
// code. Two things would bring a host's code there, and are kept out:
//   - A consumer may replace a structure's release callback with its own and
//     call the saved one from it, a child still attached to its parent
//     included. A release calls the bridge's own callback, never the
//     structure's field again; a child whose callback the host replaced is
//     released through that callback first, outside the lock.
//   - The data a node was made from stays referenced by the node until it is
//     released, and that last reference goes after the lock: the buffers of
//     a batch the library did not make may have destructors of the host's.
// On the thread that forks, between the fork handler's steps (a host's own
// fork handlers, registered before the library was loaded, run there), an
// export or a release goes ahead as the holder of this lock and of every
// other lock of the handler it reaches, as every lock of the handler's list
// lets that thread through (util/at_fork.h): the page reserve's when a
// node's data was a large block, the handle registry's for an export
// through the C interface.
//
// A release callback called again on a structure it released does nothing,
// as with Arrow's own exporter: it finds the structure released. A release
// is not async-signal-safe: like free(), it may wait for a lock.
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
