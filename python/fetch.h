// Handing results to pyarrow without copying a buffer: schemas, and
// batches as struct arrays with their schema, through the Arrow C Data
// Interface (filled by the library, around the host's forks), tables from
// the handed-over batches. Also the two fetch loops that ExecutedStatement
// and ResultStream share, with their rule that a batch pyarrow did not take
// is kept for the next call instead of being lost.
#pragma once

#include <functional>
#include <vector>

#include "call.h"
#include "objects.h"

namespace quillmarsh::python {

// pyarrow's classes, looked up before any batch is pulled from the kernel
// so that a missing or broken pyarrow fails the call while the batch is
// still in the stream. New references, released by the destructor.
struct PyArrow {
  PyObject* schema = nullptr;        // pyarrow.Schema
  PyObject* record_batch = nullptr;  // pyarrow.RecordBatch
  PyObject* table = nullptr;         // pyarrow.Table

  PyArrow() = default;
  PyArrow(const PyArrow&) = delete;
  PyArrow& operator=(const PyArrow&) = delete;
  ~PyArrow();
  // Imports pyarrow and looks the classes up; false with the error set.
  bool load();
};

PyObject* schema_to_pyarrow(const api::SchemaPtr& schema);
PyObject* batch_to_pyarrow(PyArrow& pa, const api::BatchPtr& batch);
PyObject* batches_to_pyarrow_table(PyArrow& pa, const api::SchemaPtr& schema,
                                   const std::vector<api::BatchPtr>& batches);

// The next batch as a pyarrow.RecordBatch, None at the end. `pull` runs
// with the interpreter lock released and reads one kernel batch (null at
// the end). A batch pyarrow does not take stays first in `pending`.
PyObject* fetch_next(PendingBatches& pending, bool& exhausted, const std::function<api::Result<api::BatchPtr>()>& pull);

// Every batch not fetched yet as one pyarrow.Table with `schema`; pending
// batches first. `drain` runs with the interpreter lock released. When the
// hand-over fails, every batch goes back to `pending` and `exhausted`
// stays as it was.
PyObject* fetch_all(PendingBatches& pending, bool& exhausted, const api::SchemaPtr& schema,
                    const std::function<api::Result<std::vector<api::BatchPtr>>()>& drain);

}  // namespace quillmarsh::python
