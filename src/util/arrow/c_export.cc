#include "util/arrow/c_export.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <arrow/array/array_base.h>
#include <arrow/array/data.h>
#include <arrow/array/util.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "util/at_fork.h"

namespace quillmarsh::util::arrow_c {
namespace {

// A failed lock call is a fault of the library's own (a lock used out of
// its rules): going on would leave the lock's count wrong and the next fork
// or export waiting for ever.
[[noreturn]] void lock_call_failed(const char* call, int rc) noexcept {
  std::fprintf(stderr, "quillmarsh_sql_kernel: %s on the Arrow export lock failed (error %d)\n", call, rc);
  std::fflush(stderr);
  std::abort();
}

void check(const char* call, int rc) noexcept {
  if (rc != 0) lock_call_failed(call, rc);
}

// The lock of the exports and their releases. They share it; the fork
// handler, its one writer, takes it for writing and is let in before
// readers that come after it: with the C library's default (readers first)
// a host's fork() would wait for as long as exports and releases on other
// threads kept overlapping, seconds on end while a few threads read results.
// As every lock of the handler's list, it lets the forking thread through
// between the handler's steps (at_fork::BasicObjectLock).
class ExportLock {
 public:
  ExportLock() noexcept {
    pthread_rwlockattr_t attr;
    check("pthread_rwlockattr_init", pthread_rwlockattr_init(&attr));
    check("pthread_rwlockattr_setkind_np",
          pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
    check("pthread_rwlock_init", pthread_rwlock_init(&lock_, &attr));
    check("pthread_rwlockattr_destroy", pthread_rwlockattr_destroy(&attr));
  }
  ExportLock(const ExportLock&) = delete;
  ExportLock& operator=(const ExportLock&) = delete;

  // The fork handler's. In a child the lock is made anew instead of being
  // unlocked.
  void lock() noexcept { check("pthread_rwlock_wrlock", pthread_rwlock_wrlock(&lock_)); }
  void unlock() noexcept { check("pthread_rwlock_unlock", pthread_rwlock_unlock(&lock_)); }

  // An export's or a release's turn.
  void lock_shared() noexcept {
    for (;;) {
      const int rc = pthread_rwlock_rdlock(&lock_);
      if (rc == 0) return;
      // As many readers as the lock can count: one of them leaves soon.
      if (rc != EAGAIN) lock_call_failed("pthread_rwlock_rdlock", rc);
      sched_yield();
    }
  }
  void unlock_shared() noexcept { check("pthread_rwlock_unlock", pthread_rwlock_unlock(&lock_)); }

 private:
  pthread_rwlock_t lock_;
};

// Made when the library is loaded and never destroyed: a host's exit
// handler may still release what it was given.
at_fork::BasicObjectLock<ExportLock>* const g_lock = new at_fork::BasicObjectLock<ExportLock>();

// An export's or a release's turn at the lock, for the bridge's own work
// only.
class Turn {
 public:
  Turn() noexcept { g_lock->lock_shared(); }
  ~Turn() { g_lock->unlock_shared(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

template <typename C>
using Release = void (*)(C*);

// The release callbacks the library hands out.
void guarded_release(ArrowSchema* node) noexcept;
void guarded_release(ArrowArray* node) noexcept;

template <typename C>
bool guarded(const C* node) noexcept {
  return node->release == static_cast<Release<C>>(&guarded_release);
}

// The nodes still attached under `node`: its children and its dictionary.
template <typename C, typename F>
void for_each_attached(C* node, F&& f) {
  for (int64_t i = 0; i < node->n_children; ++i) {
    if (node->children[i] != nullptr && node->children[i]->release != nullptr) f(node->children[i]);
  }
  if (node->dictionary != nullptr && node->dictionary->release != nullptr) f(node->dictionary);
}

// A consumer may put a release callback of its own on a structure it was
// given, a child still attached included, and call the saved one from it.
// The bridge's release of a parent would call such a child's callback under
// the lock, running the host's code there: those run first, outside it.
// Each calls the library's release of its node, which takes its own turn.
template <typename C>
void release_replaced_below(C* node) noexcept {
  for_each_attached(node, [](C* child) {
    if (guarded(child)) {
      release_replaced_below(child);
      return;
    }
    at_fork::HostCallback host_code;
    child->release(child);
    // A callback must leave its structure released. One that did not gets
    // no second call, under the lock, from the parent's release.
    child->release = nullptr;
  });
}

// ---- schemas ----

// The bridge's release callback of schema nodes (one for all of them),
// learnt from the root of the first export.
constinit std::atomic<Release<ArrowSchema>> g_schema_release{nullptr};

// Puts the guarded callback on `node` and on every node under it that the
// bridge filled.
void guard(ArrowSchema* node, Release<ArrowSchema> bridge) noexcept {
  if (node->release != bridge) return;
  node->release = &guarded_release;
  for_each_attached(node, [bridge](ArrowSchema* child) { guard(child, bridge); });
}

// The bridge's callback back on `node` and on the nodes under it still
// guarded, so that the bridge's release of `node` releases them itself.
void take_back(ArrowSchema* node, Release<ArrowSchema> bridge) noexcept {
  node->release = bridge;
  for_each_attached(node, [bridge](ArrowSchema* child) {
    if (guarded(child)) take_back(child, bridge);
  });
}

void guard_schema(ArrowSchema* root) noexcept {
  Release<ArrowSchema> unknown = nullptr;
  g_schema_release.compare_exchange_strong(unknown, root->release, std::memory_order_acq_rel);
  guard(root, g_schema_release.load(std::memory_order_acquire));
}

// Never calls the structure's callback: a consumer that wrapped it in place
// calls this from its own. A structure released already is left alone, as
// Arrow's own exporter does: what it pointed to is gone.
void guarded_release(ArrowSchema* node) noexcept {
  if (node->release == nullptr) return;
  release_replaced_below(node);
  const Release<ArrowSchema> bridge = g_schema_release.load(std::memory_order_acquire);
  take_back(node, bridge);
  Turn turn;
  bridge(node);
}

// ---- arrays ----

// What the library keeps with each array node it hands out, in its private
// data: the bridge's own, and the data the node was made from. The bridge's
// release lets go of its references to that data under the lock; the last
// one, this, goes after it. So the buffers' destructors (a host's, for data
// the library did not make) never run under the lock.
struct NodeData {
  Release<ArrowArray> bridge_release = nullptr;
  void* bridge_private = nullptr;
  std::shared_ptr<arrow::ArrayData> data;
  NodeData* next = nullptr;  // the list of those made or taken back at once
};

void free_list(NodeData* list) noexcept {
  while (list != nullptr) {
    NodeData* next = list->next;
    delete list;
    list = next;
  }
}

size_t count_nodes(const ArrowArray* node) noexcept {
  size_t n = 1;
  for_each_attached(const_cast<ArrowArray*>(node), [&n](ArrowArray* child) { n += count_nodes(child); });
  return n;
}

// Takes one of `spare` for every node under `node`, with the data of the
// node: the bridge fills a node for the data, one for each child and one
// for the dictionary. Where a node does not match its data (no release of
// Arrow's does this), it keeps all of the export's data, which holds its own.
void guard(ArrowArray* node, const std::shared_ptr<arrow::ArrayData>& data,
           const std::shared_ptr<arrow::ArrayData>& whole, NodeData*& spare) noexcept {
  const bool mirrors = data != nullptr && node->n_children == static_cast<int64_t>(data->child_data.size()) &&
                       (node->dictionary != nullptr) == (data->dictionary != nullptr);
  NodeData* d = spare;
  spare = d->next;
  d->bridge_release = node->release;
  d->bridge_private = node->private_data;
  d->data = mirrors ? data : whole;
  d->next = nullptr;
  node->private_data = d;
  node->release = &guarded_release;
  // The nodes count_nodes() counted.
  for (int64_t i = 0; i < node->n_children; ++i) {
    ArrowArray* child = node->children[i];
    if (child == nullptr || child->release == nullptr) continue;
    guard(child, mirrors ? data->child_data[static_cast<size_t>(i)] : nullptr, whole, spare);
  }
  if (node->dictionary != nullptr && node->dictionary->release != nullptr) {
    guard(node->dictionary, mirrors ? data->dictionary : nullptr, whole, spare);
  }
}

// Guards what an export of `data` filled; false, with nothing changed, when
// memory for it ran out.
bool guard_array(ArrowArray* root, const std::shared_ptr<arrow::ArrayData>& data) noexcept {
  NodeData* spare = nullptr;
  for (size_t n = count_nodes(root); n > 0; --n) {
    auto* d = new (std::nothrow) NodeData();
    if (d == nullptr) {
      free_list(spare);
      return false;
    }
    d->next = spare;
    spare = d;
  }
  guard(root, data, data, spare);
  return true;
}

// The bridge's private data and callback back on `node` and on the nodes
// under it still guarded; their NodeData joins `kept`.
void take_back(ArrowArray* node, NodeData*& kept) noexcept {
  auto* d = static_cast<NodeData*>(node->private_data);
  node->private_data = d->bridge_private;
  node->release = d->bridge_release;
  d->next = kept;
  kept = d;
  for_each_attached(node, [&kept](ArrowArray* child) {
    if (guarded(child)) take_back(child, kept);
  });
}

// As for schemas, never calls the structure's callback, and leaves a
// structure released already alone.
void guarded_release(ArrowArray* node) noexcept {
  if (node->release == nullptr) return;
  release_replaced_below(node);
  const Release<ArrowArray> bridge = static_cast<NodeData*>(node->private_data)->bridge_release;
  NodeData* kept = nullptr;
  take_back(node, kept);
  {
    Turn turn;
    bridge(node);
  }
  // The data's last references: a buffer of the host's may run its code.
  at_fork::HostCallback host_code;
  free_list(kept);
}

// Releases what an export filled and could not guard.
void release_unguarded(ArrowArray* array, ArrowSchema* type) noexcept {
  Turn turn;
  array->release(array);
  if (type != nullptr) type->release(type);
}

arrow::Status guard_export(const std::shared_ptr<arrow::ArrayData>& data, ArrowArray* out, ArrowSchema* out_type) {
  if (!guard_array(out, data)) {
    release_unguarded(out, out_type);
    return arrow::Status::OutOfMemory("no memory to hand an Arrow array out");
  }
  if (out_type != nullptr) guard_schema(out_type);
  return arrow::Status::OK();
}

}  // namespace

arrow::Status export_schema(const arrow::Schema& schema, ArrowSchema* out) {
  {
    Turn turn;
    ARROW_RETURN_NOT_OK(arrow::ExportSchema(schema, out));
  }
  guard_schema(out);
  return arrow::Status::OK();
}

arrow::Status export_array(const arrow::Array& array, ArrowArray* out, ArrowSchema* out_type) {
  {
    Turn turn;
    ARROW_RETURN_NOT_OK(arrow::ExportArray(array, out, out_type));
  }
  return guard_export(array.data(), out, out_type);
}

arrow::Status export_record_batch(const arrow::RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema) {
  // As arrow::ExportRecordBatch: the columns as a struct array, and the
  // schema with its metadata. Made before the turn, and let go after it.
  // Made from the columns' data, not by ToStructArray(): that boxes each
  // column under the batch's own lock, which another thread of a host may
  // hold when it forks, and the child's first export would wait for ever.
  // A batch with other columns than its schema's fields would go out with
  // a child count other than its schema's: a consumer that trusts the
  // schema reads past the children.
  if (static_cast<int>(batch.column_data().size()) != batch.schema()->num_fields()) {
    return arrow::Status::Invalid("Mismatching number of fields and child arrays: ", batch.schema()->num_fields(),
                                  " fields, ", batch.column_data().size(), " columns");
  }
  for (const auto& column : batch.column_data()) {
    if (column->length != batch.num_rows()) {
      return arrow::Status::Invalid("a column of ", column->length, " rows in a batch of ", batch.num_rows());
    }
  }
  const auto rows = arrow::MakeArray(arrow::ArrayData::Make(arrow::struct_(batch.schema()->fields()), batch.num_rows(),
                                                            {nullptr}, batch.column_data(), 0));
  {
    Turn turn;
    ARROW_RETURN_NOT_OK(arrow::ExportArray(*rows, out));
    if (out_schema != nullptr) {
      if (arrow::Status st = arrow::ExportSchema(*batch.schema(), out_schema); !st.ok()) {
        out->release(out);  // the bridge's own; `rows` still holds the data
        return st;
      }
    }
  }
  return guard_export(rows->data(), out, out_schema);
}

}  // namespace quillmarsh::util::arrow_c
