// A scope in which a host's pthread_cancel of the calling thread waits.
//
// A host may cancel its own thread while that thread is inside a library
// call. glibc carries out a (deferred) cancellation at the next cancellation
// point the thread reaches (write(2), open(2), fsync(2), a condition wait,
// ...) by unwinding the thread with a forced unwind. That unwind ends the
// process ("terminate called", "FATAL: exception not rethrown") when it
// meets a noexcept frame or a catch (...) that does not rethrow it. Code of
// that kind which can reach a cancellation point, the log sinks' writes and
// a host's log callback above all, runs under this guard instead.
#pragma once

#include <pthread.h>

namespace quillmarsh::util {

// Disables the calling thread's cancellation for the guard's life and then
// restores the state it found (a thread that had it disabled keeps it so). A
// cancellation requested meanwhile stays pending and acts at the thread's
// first cancellation point after the guard. Only deferred cancellation (the
// default type) is supported: an asynchronous one may act anywhere.
class CancelDeferred {
 public:
  CancelDeferred() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancelDeferred() {
    int ignored = 0;
    // Re-enabling is no cancellation point: a pending cancel waits for the
    // next one.
    ::pthread_setcancelstate(previous_, &ignored);
  }
  CancelDeferred(const CancelDeferred&) = delete;
  CancelDeferred& operator=(const CancelDeferred&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace quillmarsh::util
