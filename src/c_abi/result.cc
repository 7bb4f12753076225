// Executed-statement and result-stream handles, and the export of schemas
// and batches through the Arrow C Data Interface (guarded around the host's
// forks: util/arrow/c_export.h).
#include <cstring>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "arrow_error/arrow_error.h"
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "quillmarsh_sql_kernel.h"
#include "util/arrow/c_export.h"

using namespace quillmarsh;         // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

namespace {

using api::BatchPtr;

// Picked by the calls on an executed handle that is still registered but whose executed.is_valid()
// is false. One message per call, since each tells the host which step belonged before the parent
// statement was closed or run again.
constexpr std::string_view kInvalidatedForStream =
    "executed statement was invalidated by a re-execute or close on its parent statement; drain/close result "
    "streams and executed handles before closing the statement";
constexpr std::string_view kInvalidatedForRows =
    "executed statement was invalidated by a re-execute or close on its parent statement; query num_modified_rows "
    "before closing the statement";
constexpr std::string_view kInvalidatedForQueryId =
    "executed statement was invalidated by a re-execute or close on its parent statement; read query_id before "
    "closing the statement";
// Two stale states of a Taken stream, told apart by executed_ref: the first when the shared alive
// flag is down, the second when the flag is still up but the executed statement behind it is no
// longer valid.
constexpr std::string_view kStreamAfterClose = "result stream used after its executed statement was closed";
constexpr std::string_view kStreamInvalidated =
    "result stream's executed statement was invalidated by a re-execute or close on its parent statement; "
    "drain/close the stream before closing the statement";

Error invalid_handle(std::string_view message) {
  return Error(ErrorCode::InvalidStatementHandle, false).with_message(message);
}

// The executed handle behind a Taken stream, or the stored failure.
KernelExecutedStatement* executed_ref(const KernelResultStream::Taken& taken, int32_t* rc) {
  // Has to come before any use of taken.exec: kernel_executed_statement_close lowers the flag and
  // then deletes the handle, so once the flag is false the pointer dangles and must not be
  // followed.
  if (!taken.alive->load()) {
    *rc = store_and_code(invalid_handle(kStreamAfterClose));
    return nullptr;
  }
  if (taken.exec == nullptr) {
    *rc = store_invalid_arg("result stream: backing executed handle is null");
    return nullptr;
  }
  // Here the handle object still exists and can be read; it is the statement inside it that a
  // re-execute or close on the parent made unusable.
  if (!taken.exec->executed.is_valid()) {
    *rc = store_and_code(invalid_handle(kStreamInvalidated));
    return nullptr;
  }
  // A borrowed pointer, which the caller must not delete. On this path rc is left as it was, so
  // callers test the returned pointer and not rc.
  return taken.exec;
}

// Returns 0 for a live executed handle, else the code of the failure it has just stored, which the
// caller passes on. Callers test for null first, so that null gets a message of its own.
int32_t check_exec(KernelExecutedStatement* exec, std::string_view subject) {
  if (!handle_is(exec, HandleKind::Executed)) {
    return store_invalid_arg(dead_handle_message(subject, HandleKind::Executed));
  }
  return 0;
}

int32_t check_stream(KernelResultStream* stream, std::string_view subject) {
  if (!handle_is(stream, HandleKind::Stream)) {
    return store_invalid_arg(dead_handle_message(subject, HandleKind::Stream));
  }
  return 0;
}

}  // namespace

extern "C" {

// The order of the checks matters: the one stream of an executed statement is used up by the
// exchange below, so a null out or an invalidated statement has to be refused before it.
int32_t kernel_executed_statement_get_result_stream(KernelExecutedStatement* exec, KernelResultStream** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (exec == nullptr) return store_invalid_arg("get_result_stream: exec must not be null");
    if (const int32_t rc = check_exec(exec, "get_result_stream: exec"); rc != 0) return rc;
    if (out == nullptr) return store_invalid_arg("get_result_stream: out must not be null");
    if (!exec->executed.is_valid()) return store_and_code(invalid_handle(kInvalidatedForStream));
    // Sets the flag and reads its old value in one atomic step: the first call sees false and goes
    // on, a second sees true and is refused, even when the two race. Closing the stream does not
    // lower the flag, so it does not permit another one.
    if (exec->stream_taken.exchange(true)) {
      return store_invalid_arg(
          "a result stream has already been taken from this executed statement; only one is allowed");
    }
    // The stream shares the alive flag but holds exec as a plain pointer, so it does not keep the
    // executed statement alive. The flag outlives the handle and is how the stream learns that the
    // pointer is gone.
    auto handle =
        std::make_unique<KernelResultStream>(KernelResultStream{KernelResultStream::Taken{exec->alive, exec}});
    // Registered while the unique_ptr still owns the object: if this throws, the object is freed
    // and the host's pointer stays unwritten.
    register_handle(handle.get(), HandleKind::Stream);
    *out = handle.release();
    return 0;
  });
}

// Returns -1 for a failure and also when the statement has no row count. The last error tells them
// apart: it is emptied on entry, and a missing count stores none. A statement that changed nothing
// and reports so gives 0.
int64_t kernel_executed_statement_num_modified_rows(KernelExecutedStatement* exec) {
  clear_last_error();
  return guard_export<int64_t>(-1, [&]() -> int64_t {
    if (exec == nullptr) {
      store_invalid_arg("kernel_executed_statement_num_modified_rows: exec must not be null");
      return -1;
    }
    if (check_exec(exec, "kernel_executed_statement_num_modified_rows: exec") != 0) return -1;
    if (!exec->executed.is_valid()) {
      store_and_code(invalid_handle(kInvalidatedForRows));
      return -1;
    }
    return exec->executed.num_modified_rows().value_or(-1);
  });
}

// The text belongs to the handle: the pointer dangles after kernel_executed_statement_close, so
// the host copies it if it needs it longer, and does not free it.
const char* kernel_executed_statement_query_id(KernelExecutedStatement* exec) {
  clear_last_error();
  return guard_export<const char*>(nullptr, [&]() -> const char* {
    if (exec == nullptr) {
      store_invalid_arg("kernel_executed_statement_query_id: exec must not be null");
      return nullptr;
    }
    if (check_exec(exec, "kernel_executed_statement_query_id: exec") != 0) return nullptr;
    if (!exec->executed.is_valid()) {
      store_and_code(invalid_handle(kInvalidatedForQueryId));
      return nullptr;
    }
    return exec->query_id.c_str();
  });
}

// Has no is_valid test, so a handle invalidated through its parent can still be closed and its
// memory freed. A stream taken from it is a separate handle and still needs its own close.
int32_t kernel_executed_statement_close(KernelExecutedStatement* exec) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (exec == nullptr) return store_invalid_arg("kernel_executed_statement_close: exec must not be null");
    // Both the liveness check and the step that retires the handle: a second close finds no entry
    // and returns before the delete.
    if (!unregister_handle(exec, HandleKind::Executed)) {
      return store_invalid_arg(dead_handle_message("kernel_executed_statement_close: exec", HandleKind::Executed));
    }
    // Before the delete, because a Taken stream reads this flag to decide whether it may still
    // follow its pointer to exec.
    exec->alive->store(false);
    // Releasing the executed statement queues the close of its server
    // statement unless it is closed, and stops its reader.
    delete exec;
    return 0;
  });
}

int32_t kernel_result_stream_get_schema(KernelResultStream* stream, struct ArrowSchema* out) {
  return catch_ffi([&]() -> int32_t {
    if (stream == nullptr) return store_invalid_arg("kernel_result_stream_get_schema: stream must not be null");
    if (const int32_t rc = check_stream(stream, "kernel_result_stream_get_schema: stream"); rc != 0) return rc;
    if (out == nullptr) return store_invalid_arg("kernel_result_stream_get_schema: out must not be null");
    api::SchemaPtr schema;
    // A Taken stream borrows the executed statement of another handle, which may have gone since;
    // an Owned one carries its stream itself and needs no such check.
    if (auto* taken = std::get_if<KernelResultStream::Taken>(&stream->inner)) {
      int32_t rc = 0;
      KernelExecutedStatement* exec = executed_ref(*taken, &rc);
      if (exec == nullptr) return rc;
      schema = exec->executed.schema();
    } else {
      schema = std::get<KernelResultStream::Owned>(stream->inner).stream.schema();
    }
    // Exported into a local, so a failed export leaves the host's struct untouched. The plain copy
    // afterwards hands over the release callback too, and the host then has to call it.
    ArrowSchema exported;
    if (arrow::Status st = util::arrow_c::export_schema(*schema, &exported); !st.ok()) {
      return store_and_code(arrow_error::from_status(st, arrow_error::Site::CData));
    }
    *out = exported;
    return 0;
  });
}

// Returns 0 both for a batch and for the end of the stream; the host tells them apart by whether
// out_array's release callback is null. Each batch comes with its own schema, to be released as
// well.
int32_t kernel_result_stream_next_batch(KernelResultStream* stream, struct ArrowArray* out_array,
                                        struct ArrowSchema* out_schema) {
  return catch_ffi([&]() -> int32_t {
    if (stream == nullptr) return store_invalid_arg("kernel_result_stream_next_batch: stream must not be null");
    if (const int32_t rc = check_stream(stream, "kernel_result_stream_next_batch: stream"); rc != 0) return rc;
    if (out_array == nullptr || out_schema == nullptr) {
      return store_invalid_arg("kernel_result_stream_next_batch: out pointers must not be null");
    }
    BatchPtr batch;
    if (auto* taken = std::get_if<KernelResultStream::Taken>(&stream->inner)) {
      int32_t rc = 0;
      KernelExecutedStatement* exec = executed_ref(*taken, &rc);
      if (exec == nullptr) return rc;
      if (rc = blocking_call([&] { return exec->executed.next_batch(); }, &batch); rc != 0) return rc;
    } else {
      const api::ResultStream& owned = std::get<KernelResultStream::Owned>(stream->inner).stream;
      if (const int32_t rc = blocking_call([&] { return owned.next_batch(); }, &batch); rc != 0) return rc;
    }
    // End of the stream. A null release callback marks a struct as released in the Arrow C Data
    // Interface, so the zeroed structs leave the host nothing to free. A batch of zero rows is not
    // the end: it is exported as an array of length 0.
    if (!batch) {
      std::memset(out_array, 0, sizeof(*out_array));
      std::memset(out_schema, 0, sizeof(*out_schema));
      return 0;
    }
    // A struct array of the batch's columns: no validity bitmap, the batch's
    // length, the fields' metadata on its type but no schema metadata.
    arrow::Result<std::shared_ptr<arrow::StructArray>> as_struct = batch->ToStructArray();
    if (!as_struct.ok()) return store_and_code(arrow_error::from_status(as_struct.status(), arrow_error::Site::CData));
    // Both halves go to locals and are copied out together, so the host does not get an array
    // without its schema.
    ArrowArray array;
    ArrowSchema type;
    if (arrow::Status st = util::arrow_c::export_array(**as_struct, &array, &type); !st.ok()) {
      return store_and_code(arrow_error::from_status(st, arrow_error::Site::CData));
    }
    *out_array = array;
    *out_schema = type;
    return 0;
  });
}

// Works on either side of the executed handle's close: if that came first, the alive flag is down,
// exec is not touched and just the stream handle is freed.
int32_t kernel_result_stream_close(KernelResultStream* stream) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (stream == nullptr) return store_invalid_arg("kernel_result_stream_close: stream must not be null");
    if (!unregister_handle(stream, HandleKind::Stream)) {
      return store_invalid_arg(dead_handle_message("kernel_result_stream_close: stream", HandleKind::Stream));
    }
    // A Taken stream gives the result up (its downloads stop; the server
    // statement stays with the executed statement, closed with it) and its
    // share of the liveness flag; an Owned one releases its stream, whose
    // release closes the server statement in the background.
    if (auto* taken = std::get_if<KernelResultStream::Taken>(&stream->inner);
        taken != nullptr && taken->alive->load() && taken->exec != nullptr) {
      taken->exec->executed.release_result();
    }
    delete stream;
    return 0;
  });
}

}  // extern "C"
