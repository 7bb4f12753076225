// The calling convention every method of the extension follows: borrows of
// the instance (shared or exclusive, refused at once on conflict), the
// closed check, kernel work with the interpreter lock released, the
// catch-all that turns a C++ fault into KernelError "Internal", and the
// quoting used by reprs and messages. Each class family's file builds its
// methods from these pieces.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmarsh_sql_kernel_api.h"

namespace quillmarsh::python {

namespace api = quillmarsh::api;

// The binding layer's own log target, one segment below the library's.
inline constexpr const char* kBindingTarget = "quillmarsh::sql::kernel::python";

// Emits one of the binding's own events at debug level, raised where it is
// called.
void log_debug(const std::string& message, std::source_location where = std::source_location::current());

// The borrows of one instance: `state` is 0 free, n > 0 shared by n calls,
// -1 held exclusively, counting the borrows of the process whose fork
// generation is `generation`. Only read and changed with the interpreter
// lock held.
//
// A forked child has only the thread that forked: a borrow another thread
// held at the fork is never given back there, and the instance must not
// refuse the child for it ("Already borrowed" for a use that does not
// exist, and no way left to close it). The first borrow taken in a later
// generation therefore starts the count afresh; the instance then answers
// as any inherited object does (reads of an inherited result fail with the
// fork error, close() releases it locally).
struct BorrowCell {
  int state = 0;
  uint64_t generation = 0;
};

enum class BorrowKind { Shared, Exclusive };

class Borrow {
 public:
  Borrow() = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  // Released with the interpreter lock held: it is declared before the
  // lock is given up, so it is destroyed after the lock is back. A borrow
  // whose count a child started afresh meanwhile (the thread that forked
  // held it) is not counted there any more and gives nothing back.
  ~Borrow();

  // Takes the borrow; on a conflict sets RuntimeError ("Already borrowed"
  // for an exclusive borrow, "Already mutably borrowed" for a shared one)
  // and returns false. Never waits.
  bool take(BorrowCell& cell, BorrowKind kind);

 private:
  BorrowCell* cell_ = nullptr;
  uint64_t generation_ = 0;
  BorrowKind kind_ = BorrowKind::Shared;
};

// Refuses (RuntimeError, false) a blocking call made on one of the
// library's own threads, e.g. from a logging handler that the log bridge
// runs on a runtime worker: the call would wait for its own thread.
bool may_block();

// Runs `f` (a kernel call on C++ values only) with the interpreter lock
// released and returns its result.
//
// The lock is taken back in the normal flow, not by a destructor: at
// interpreter exit a thread that asks for the lock is ended by the
// interpreter (a forced unwind), which must not start inside a destructor.
template <typename F>
auto blocking(F&& f) {
  using R = std::invoke_result_t<F>;
  PyThreadState* saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(f)();
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
  } else {
    std::optional<R> out;
    try {
      out.emplace(std::forward<F>(f)());
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    return std::move(*out);
  }
}

// Sets KernelError "Internal" for a C++ fault that reached a method.
void raise_internal_fault(std::string_view what);

// Runs a method body; a C++ exception escaping it becomes KernelError
// "Internal" (never an interpreter crash). `fail` is the method's failure
// value (nullptr, -1).
template <typename R, typename F>
R guarded(R fail, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter is ending this thread
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown exception");
  }
  return fail;
}

// Double-quoted, with `"` and `\` escaped, \n \r \t, other control
// characters (U+0000-001F, U+007F-009F) as \u{hex}.
std::string quoted(std::string_view text);

// Returns None (new reference).
inline PyObject* none() { Py_RETURN_NONE; }

// A new str from UTF-8 text (invalid bytes replaced).
PyObject* to_py_str(std::string_view text);

}  // namespace quillmarsh::python
