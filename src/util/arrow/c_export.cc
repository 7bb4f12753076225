#include "util/arrow/c_export.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include <arrow/array/array_base.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>

#include "util/at_fork.h"

namespace quillmarsh::util::arrow_c {
namespace {

// A shared mutex that lets a waiting writer in first: readers that come
// after it wait. The fork handler is its one writer, and with the C
// library's default (readers first) a host's fork() would wait for as long
// as exports and releases on other threads kept overlapping, seconds on end
// while a few threads read results.
class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() noexcept {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() noexcept { pthread_rwlock_unlock(&lock_); }
  void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Made when the library is loaded and never destroyed: a host's exit
// handler may still release what it was given.
at_fork::BasicObjectLock<WriterFirstSharedMutex>* const g_bridge_lock =
    new at_fork::BasicObjectLock<WriterFirstSharedMutex>();

// The bridge's own release callbacks, one for every schema node and one for
// every array node it fills, learnt from the root of the first export of
// each kind (always the bridge's). A node whose callback is another (none
// is) keeps it unguarded.
template <typename C>
using Release = void (*)(C*);

constinit std::atomic<Release<ArrowSchema>> g_schema_release{nullptr};
constinit std::atomic<Release<ArrowArray>> g_array_release{nullptr};

template <typename C>
std::atomic<Release<C>>& bridge_release_slot() noexcept {
  if constexpr (std::is_same_v<C, ArrowSchema>) {
    return g_schema_release;
  } else {
    return g_array_release;
  }
}

template <typename C>
Release<C> bridge_release() noexcept {
  return bridge_release_slot<C>().load(std::memory_order_acquire);
}

template <typename C>
void learn_bridge_release(const C& root) noexcept {
  Release<C> unknown = nullptr;
  bridge_release_slot<C>().compare_exchange_strong(unknown, root.release, std::memory_order_acq_rel);
}

template <typename C>
void guarded_release(C* node) noexcept;

// Puts the guarded callback on `node` and every node under it still held
// there (children and dictionary).
template <typename C>
void guard(C* node) noexcept {
  if (node == nullptr || node->release == nullptr || node->release != bridge_release<C>()) return;
  node->release = &guarded_release<C>;
  for (int64_t i = 0; i < node->n_children; ++i) guard(node->children[i]);
  guard(node->dictionary);
}

// The reverse, so that the bridge's release of `node` releases the nodes
// still under it itself, without taking the lock again.
template <typename C>
void unguard(C* node) noexcept {
  if (node == nullptr || node->release != &guarded_release<C>) return;
  node->release = bridge_release<C>();
  for (int64_t i = 0; i < node->n_children; ++i) unguard(node->children[i]);
  unguard(node->dictionary);
}

template <typename C>
void guarded_release(C* node) noexcept {
  std::shared_lock lock(*g_bridge_lock);
  unguard(node);
  node->release(node);
}

// Guards what an export of the bridge filled: the array's nodes and, when
// asked for, its type's.
arrow::Status guard_export(ArrowArray* out, ArrowSchema* out_type) noexcept {
  learn_bridge_release(*out);
  guard(out);
  if (out_type != nullptr) {
    learn_bridge_release(*out_type);
    guard(out_type);
  }
  return arrow::Status::OK();
}

}  // namespace

arrow::Status export_schema(const arrow::Schema& schema, ArrowSchema* out) {
  std::shared_lock lock(*g_bridge_lock);
  ARROW_RETURN_NOT_OK(arrow::ExportSchema(schema, out));
  learn_bridge_release(*out);
  guard(out);
  return arrow::Status::OK();
}

arrow::Status export_array(const arrow::Array& array, ArrowArray* out, ArrowSchema* out_type) {
  std::shared_lock lock(*g_bridge_lock);
  ARROW_RETURN_NOT_OK(arrow::ExportArray(array, out, out_type));
  return guard_export(out, out_type);
}

arrow::Status export_record_batch(const arrow::RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema) {
  std::shared_lock lock(*g_bridge_lock);
  ARROW_RETURN_NOT_OK(arrow::ExportRecordBatch(batch, out, out_schema));
  return guard_export(out, out_schema);
}

}  // namespace quillmarsh::util::arrow_c
