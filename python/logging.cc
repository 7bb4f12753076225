// The bridge from the library's log records to Python's logging: records go
// to the logger named after their target ("::" -> "."), at 40/30/20/10/5 for
// error/warn/info/debug/trace. Loggers and the most verbose level each one
// had enabled when first seen are cached per target, so records the
// application does not want are dropped without taking the interpreter
// lock, or any other; reset_logging() empties the cache.
//
// Records arrive on any thread, runtime workers included; each one that
// passes the cache takes the interpreter lock for the call into logging.
// A thread Python does not know needs a Python thread state for that. A
// thread of the library's runtimes (a loop, a helper, a compute thread:
// api::on_library_thread()) gets one at its first such record and keeps it
// until it ends, never one per record: these threads log the most. Any
// other (a host's own thread, which may be joined by a thread holding the
// interpreter lock) gets one for each record, deleted after it, and keeps
// nothing past it.
// Making or deleting a state takes the interpreter's runtime lock, making
// one without the interpreter lock, and a child forked while another thread
// holds that lock hangs in CPython's own after-fork step (3.11 takes it
// there before making it anew). So the making and the deletion go under a
// lock of the bridge's that a fork handler takes: a fork waits for a state
// being made or deleted, and none is begun while the process forks. The
// deletion takes it with the interpreter lock held, once the state's objects
// are gone (their finalisers may fork); a fork from Python code holds that
// lock, so it never waits for a deletion. From 3.13 on CPython itself holds
// the runtime lock across fork(), and a fork waiting for the bridge there
// could wait for a thread that waits for it: the bridge's lock is left out.
// The state is the thread's PyGILState state too: code on that thread that
// calls PyGILState_Ensure gets it, and PyGILState_Release never deletes it.
//
// At interpreter exit the bridge stops taking the interpreter lock (a
// thread that asks for it after finalisation has begun would be terminated
// mid-call) and waits for the calls in flight, a thread's end among them.
// It never touches Python again, not even in a later interpreter of the
// process: states still kept are the interpreter's to delete as it
// finalises, and a thread that ends later leaves its own alone. Nor does a
// library thread's end once the library's own exit handler has begun
// (api::process_exiting()): that handler waits for the thread, and the
// exiting thread may hold the interpreter lock for good (a host that
// embeds Python and leaves main without finalising it). Where it does, the
// handler waits for no library thread inside a call of the bridge's that
// may wait for the lock (a record, a thread's end), which could never get
// it, and a record begun after the handler has begun is dropped, on any
// thread. A library thread that gets the lock once the handler has given
// up on it lets it go at once and goes no further
// (api::exit_stopping_point). A forked
// child counts only the calls of the thread that forked: the others'
// threads are not in the child (CPython deletes their states there), and
// threads the child starts make their own.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "objects.h"

namespace quillmarsh::python {
namespace {

// Whether the interpreter has begun to finalise: public from 3.13 on, a
// private name before.
bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Python level numbers; "off" drops everything of a target.
constexpr int kLevelOff = 1000;

int level_number(api::LogLevel level) {
  switch (level) {
    case api::LogLevel::Error: return 40;
    case api::LogLevel::Warn: return 30;
    case api::LogLevel::Info: return 20;
    case api::LogLevel::Debug: return 10;
    case api::LogLevel::Trace: return 5;
  }
  return 40;
}

struct CachedLogger {
  PyObject* logger;  // held for the process's life (logging keeps it anyway)
  int level;         // most verbose level enabled when first seen
};

// One version of the cache, never changed once published. Readers take no
// lock and no reference, so a version a reader may still be in can never be
// freed: each one stays for the process's life, reachable from the version
// that replaced it. That is bounded enough: a version is made only when a
// record first reaches a target (one more entry; the library, the binding
// and a few parts of the library log under targets of their own, a handful
// in all) and when reset_logging() empties a cache that holds any, so a
// process keeps a handful of small maps, and as many again for each reset
// that found records cached.
struct Cache {
  std::map<std::string, CachedLogger, std::less<>> loggers;
  const Cache* replaced = nullptr;  // the version this one replaced
};

enum class State { NotTried, Installed, Failed };

struct Bridge {
  std::mutex state_mu;  // guards `state` (install and reset)
  State state = State::NotTried;
  PyObject* get_logger = nullptr;  // logging.getLogger, held forever

  std::mutex cache_mu;  // serialises cache writers
  // A plain pointer, read without a lock. An atomic shared_ptr is not: the
  // standard library sets a lock bit while it copies one, and a child
  // forked while another thread held that bit would spin on it for ever at
  // its first record.
  std::atomic<const Cache*> cache{new Cache()};
  static_assert(std::atomic<const Cache*>::is_always_lock_free);

#if PY_VERSION_HEX < 0x030D0000
  // Held while a thread's own Python state is made or deleted, and by the
  // fork handler around a fork (see the top).
  std::mutex state_birth_mu;
#endif

  std::atomic<bool> exiting{false};
  // Calls of hook_log and ends of threads with a state of the bridge's
  // under way, all threads.
  std::atomic<int> in_flight{0};
};

// The calls of hook_log under way on this thread (a handler may log again),
// or its end.
thread_local int t_in_flight = 0;

// Whether the calling thread holds the interpreter lock, read from its own
// thread state: PyGILState_Check() answers yes on every thread once a
// subinterpreter has existed in the process.
bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* const current = PyThreadState_GetUnchecked();
#else
  PyThreadState* const current = _PyThreadState_UncheckedGet();
#endif
  // Before 3.12 the state holding the lock, whichever thread's; from 3.12
  // on the calling thread's own, null while it does not hold the lock.
  return current != nullptr && current->thread_id == PyThread_get_thread_ident();
}

// Asked by the library's exit handler on the thread that exits: whether it
// holds the interpreter lock, which it then keeps for good (nothing runs
// Python after it). Once Python has begun to finalise, no record of the
// bridge waits for the lock any more.
bool exit_holds_interpreter_lock() noexcept {
  return Py_IsInitialized() != 0 && !interpreter_finalizing() && holds_interpreter_lock();
}

// For a library thread the exit has given up on, once it got the lock: it
// lets the lock go and goes no further.
void let_go_of_interpreter_lock() noexcept { (void)PyEval_SaveThread(); }

// The Python thread state the bridge made for this library thread, which
// Python did not know: made at its first record, deleted when it ends.
struct OwnThreadState {
  PyThreadState* state = nullptr;
  ~OwnThreadState();
};
thread_local OwnThreadState t_own;
// Set once t_own is destroyed: a record logged after that (by a later
// thread_local destructor) gets a state made for it alone, rather than one
// nobody would delete.
constinit thread_local bool t_own_gone = false;

// Never destroyed: worker threads may log while static destructors run.
Bridge& bridge() {
  static Bridge* b = new Bridge();
  return *b;
}

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

bool hook_enabled(void*, api::LogLevel level, const char* target, size_t target_len) {
  Bridge& b = bridge();
  if (b.exiting.load()) return false;
  const Cache* cache = b.cache.load(std::memory_order_acquire);
  const auto it = cache->loggers.find(std::string_view(target, target_len));
  if (it == cache->loggers.end()) return true;
  return level_number(level) >= it->second.level;
}

// The most verbose level `logger` has enabled now, kLevelOff for none.
int probe_level(PyObject* logger) {
  for (int level : {5, 10, 20, 30, 40}) {
    PyObject* r = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
    if (r == nullptr) return -1;
    const int yes = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (yes < 0) return -1;
    if (yes) return level;
  }
  return kLevelOff;
}

void remember(std::string_view target, PyObject* logger, int level) {
  Bridge& b = bridge();
  std::lock_guard lock(b.cache_mu);
  const Cache* current = b.cache.load(std::memory_order_relaxed);
  if (current->loggers.find(target) != current->loggers.end()) return;
  auto next = std::make_unique<Cache>(Cache{current->loggers, current});
  Py_INCREF(logger);
  next->loggers.emplace(std::string(target), CachedLogger{logger, level});
  b.cache.store(next.release(), std::memory_order_release);
}

// One record as the bridge receives it.
struct Received {
  api::LogLevel level;
  std::string_view target;
  std::string_view text;
  std::string_view file;  // "" when the event carries no location
  uint32_t line;          // 0 then
};

// The call into logging; false with a Python error set when logging raised,
// `*culprit` (a new reference) then naming what raised: the logger whose
// filters or handlers got the record, or getLogger when there was none yet.
bool pass_to_logging(const Received& r, PyObject** culprit) {
  Bridge& b = bridge();
  const std::string_view target = r.target;
  const int levelno = level_number(r.level);
  const Cache* cache = b.cache.load(std::memory_order_acquire);
  const auto it = cache->loggers.find(target);
  PyObject* logger = nullptr;
  const bool cached = it != cache->loggers.end();
  if (cached) {
    logger = it->second.logger;
    Py_INCREF(logger);
  } else {
    const std::string name = logger_name(target);
    logger = PyObject_CallFunction(b.get_logger, "s#", name.data(), static_cast<Py_ssize_t>(name.size()));
    if (logger == nullptr) {
      Py_INCREF(b.get_logger);
      *culprit = b.get_logger;
      return false;
    }
  }
  bool ok = true;
  PyObject* enabled = PyObject_CallMethod(logger, "isEnabledFor", "i", levelno);
  const int yes = enabled ? PyObject_IsTrue(enabled) : -1;
  Py_XDECREF(enabled);
  if (yes < 0) {
    ok = false;
  } else if (yes) {
    PyObject* name = PyObject_GetAttrString(logger, "name");
    // Bytes that are not UTF-8 (a value that carried them) are replaced.
    PyObject* msg = PyUnicode_DecodeUTF8(r.text.data(), static_cast<Py_ssize_t>(r.text.size()), "replace");
    PyObject* path = PyUnicode_DecodeUTF8(r.file.data(), static_cast<Py_ssize_t>(r.file.size()), "replace");
    PyObject* record = name && msg && path
                           ? PyObject_CallMethod(logger, "makeRecord", "OiOIOss", name, levelno, path,
                                                 static_cast<unsigned int>(r.line), msg, nullptr, nullptr)
                           : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(msg);
    Py_XDECREF(path);
    if (record == nullptr) {
      ok = false;
    } else {
      PyObject* handled = PyObject_CallMethod(logger, "handle", "O", record);
      Py_DECREF(record);
      if (handled == nullptr) ok = false;
      Py_XDECREF(handled);
    }
  }
  if (ok && !cached) {
    const int cached_level = probe_level(logger);
    if (cached_level < 0) {
      ok = false;
    } else {
      remember(target, logger, cached_level);
    }
  }
  if (ok) {
    Py_DECREF(logger);
  } else {
    *culprit = logger;  // the reference goes to the caller
  }
  return ok;
}

// Reports the pending exception as unraisable, naming the bridge and what
// raised, where the default text would only name getLogger.
void report_logging_failure(PyObject* culprit) {
#if PY_VERSION_HEX >= 0x030D0000
  PyErr_FormatUnraisable("Exception ignored in the quillmarsh_sql_kernel log bridge, passing a record to %R", culprit);
#else
  _PyErr_WriteUnraisableMsg("in the quillmarsh_sql_kernel log bridge, passing a record to", culprit);
#endif
}

// A new Python thread state for the calling thread, which has none (see the
// top); null when none could be made. Registered as the thread's own:
// PyGILState_Ensure finds it, and PyGILState_Release keeps it, as it counts
// one use of its own.
PyThreadState* new_thread_state() {
#if PY_VERSION_HEX < 0x030D0000
  std::lock_guard birth(bridge().state_birth_mu);
#endif
  return PyThreadState_New(PyInterpreterState_Main());
}

// Deletes `state`, the calling thread's current one, which holds the
// interpreter lock; releases the lock.
void delete_current_state(PyThreadState* state) {
  PyThreadState_Clear(state);  // may run Python code, a fork included
#if PY_VERSION_HEX < 0x030D0000
  std::lock_guard birth(bridge().state_birth_mu);
#endif
  PyThreadState_DeleteCurrent();  // runs no Python code; releases the interpreter lock
}

// True when the calling thread keeps a Python state for its life: one it
// has (Python's own threads included), or one made here for a thread of the
// library's runtimes at its first record. False for any other thread Python
// does not know, and when no state could be made.
bool keeps_thread_state() {
  if (PyGILState_GetThisThreadState() != nullptr) return true;
  if (t_own_gone || !api::on_library_thread()) return false;
  t_own.state = new_thread_state();
  return t_own.state != nullptr;
}

// At the library thread's end, with the interpreter lock held (see the top).
// From the exit hook on, and once the library's exit handler has begun, the
// state is left alone: a thread that asks for the interpreter lock once
// finalisation has begun is terminated, the interpreter deletes every state
// as it finalises, and the thread exiting the process may hold the lock
// while the library's handler waits for this thread. So it is when this
// thread holds the lock already: it is exiting the process from Python (a
// handler calling exit() through ctypes), and the C library runs the
// exiting thread's thread-local destructors before any exit handler.
OwnThreadState::~OwnThreadState() {
  t_own_gone = true;
  if (state == nullptr) return;
  Bridge& b = bridge();
  b.in_flight.fetch_add(1);
  ++t_in_flight;
  {
    // Marked before the exit is looked at: an exit handler that begins
    // after the look does not wait for this thread while it holds the lock.
    const api::HostLockWait lock_wait;
    if (!b.exiting.load() && !interpreter_finalizing() && !api::process_exiting() && !holds_interpreter_lock()) {
      PyEval_RestoreThread(state);
      api::exit_stopping_point(&let_go_of_interpreter_lock);
      delete_current_state(state);
    }
  }
  state = nullptr;
  --t_in_flight;
  b.in_flight.fetch_sub(1);
}

// The call into logging, with the interpreter lock held.
void deliver(const Received& r) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* culprit = nullptr;
  if (!pass_to_logging(r, &culprit)) {
    // Reported, never left pending: the thread may be in the middle of a
    // call that must not return with an exception set.
    report_logging_failure(culprit);
    Py_XDECREF(culprit);
  }
  PyErr_Restore(type, value, tb);
}

void hook_log(void*, api::LogLevel level, const char* target, size_t target_len, const char* text, size_t text_len,
              const char* file, size_t file_len, uint32_t line) {
  Bridge& b = bridge();
  // Counted before the exit flag is read, so the exit hook either sees this
  // call in flight or this call sees the flag.
  b.in_flight.fetch_add(1);
  ++t_in_flight;
  // Where the thread exiting the process holds the interpreter lock for
  // good, a record that would wait for it is dropped, and the library's
  // exit handler does not wait for a thread that already waits for it.
  const api::HostLockWait lock_wait;
  if (lock_wait.may_wait() && !b.exiting.load() && !interpreter_finalizing()) {
    const Received r{level, std::string_view(target, target_len), std::string_view(text, text_len),
                     std::string_view(file, file_len), line};
    if (keeps_thread_state()) {
      const PyGILState_STATE gil = PyGILState_Ensure();
      api::exit_stopping_point(&let_go_of_interpreter_lock);
      deliver(r);
      PyGILState_Release(gil);
    } else if (PyThreadState* state = new_thread_state()) {
      // A state for this record alone (none could be made: dropped).
      PyEval_RestoreThread(state);
      api::exit_stopping_point(&let_go_of_interpreter_lock);
      deliver(r);
      delete_current_state(state);
    }
  }
  --t_in_flight;
  b.in_flight.fetch_sub(1);
}

// Only the forking thread goes on in a child: the calls the other threads
// had under way never end there, and the exit hook must not wait for them.
// Nor do their locks: one a thread of the parent held would stay held in
// the child for ever, so they are made anew. What they guard changes in
// single steps (a state, the cache's pointer): the child finds it whole.
void keep_own_calls_in_child() {
  Bridge& b = bridge();
  b.in_flight.store(t_in_flight);
  new (&b.state_mu) std::mutex();
  new (&b.cache_mu) std::mutex();
#if PY_VERSION_HEX < 0x030D0000
  new (&b.state_birth_mu) std::mutex();  // taken by the fork's own thread
#endif
}

#if PY_VERSION_HEX < 0x030D0000
void before_fork() { bridge().state_birth_mu.lock(); }
void after_fork_in_parent() { bridge().state_birth_mu.unlock(); }
#else
constexpr void (*before_fork)() = nullptr;
constexpr void (*after_fork_in_parent)() = nullptr;
#endif

// atexit: stop taking the interpreter lock for records and threads' ends,
// and let the calls in flight finish (bounded) with the lock released so
// they can. Returns how many calls were in flight when it began (atexit
// ignores it; tests read it).
PyObject* at_exit(PyObject*, PyObject*) {
  Bridge& b = bridge();
  b.exiting.store(true);
  const int found = b.in_flight.load();
  Py_BEGIN_ALLOW_THREADS
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (b.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
  return PyLong_FromLong(found);
}

PyMethodDef at_exit_def = {"_quillmarsh_log_bridge_exit", at_exit, METH_NOARGS, nullptr};

bool register_at_exit() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* fn = PyCFunction_New(&at_exit_def, nullptr);
  PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  Py_XDECREF(r);
  Py_XDECREF(fn);
  Py_DECREF(atexit);
  return r != nullptr;
}

PyObject* init_logging(PyObject*, PyObject*) { return PyBool_FromLong(install_log_bridge()); }

PyObject* reset_logging(PyObject*, PyObject*) {
  Bridge& b = bridge();
  std::lock_guard lock(b.state_mu);
  if (b.state == State::Installed) {
    std::lock_guard cache_lock(b.cache_mu);
    const Cache* current = b.cache.load(std::memory_order_relaxed);
    // An empty cache stays: replacing it would only add a version.
    if (!current->loggers.empty()) b.cache.store(new Cache{{}, current}, std::memory_order_release);
  }
  Py_RETURN_NONE;
}

PyMethodDef init_logging_def = {"init_logging", init_logging, METH_NOARGS,
                                "init_logging()\n--\n\n"
                                "Route kernel logs into Python's `logging`. Idempotent and safe to\n"
                                "call more than once: later calls are no-ops. Returns True if this\n"
                                "call performed the install, False if logging was already initialised\n"
                                "(by an earlier call, or because the host process owns the\n"
                                "process-wide plain logger).\n\n"
                                "The connector calls this automatically when the kernel backend loads,\n"
                                "so `use_kernel=True` users need not call it themselves.\n\n"
                                "Records are forwarded under logger names derived from their sources:\n"
                                "the kernel's own events under \"quillmarsh.sql.kernel\", the binding\n"
                                "layer's under its child logger \"quillmarsh.sql.kernel.python\", plus the\n"
                                "components of the underlying HTTP stack under their own names. Each is\n"
                                "gated by its Python logger's level, so dependencies stay quiet until a\n"
                                "customer raises them: `logging.getLogger(\"quillmarsh.sql\").setLevel(DEBUG)`\n"
                                "enables everything, and setting WARNING on the HTTP stack's top logger\n"
                                "silences the wire chatter.\n\n"
                                "Handlers may run on the kernel's own threads. A handler that calls\n"
                                "os.fork() there must exec or os._exit() in the child: a child that\n"
                                "returns from the handler on such a thread is ended at once with exit\n"
                                "status 70, as os._exit(70) would end it."};

PyMethodDef reset_logging_def = {"reset_logging", reset_logging, METH_NOARGS,
                                 "reset_logging()\n--\n\n"
                                 "Clear cached logger levels so a Python-side logging reconfiguration\n"
                                 "applied *after* the first kernel log (e.g. raising\n"
                                 "`quillmarsh.sql.kernel` to DEBUG mid-session) takes effect."};

}  // namespace

bool install_log_bridge() {
  Bridge& b = bridge();
  std::lock_guard lock(b.state_mu);
  if (b.state != State::NotTried) return false;
  PyObject* logging = PyImport_ImportModule("logging");
  PyObject* get_logger = logging ? PyObject_GetAttrString(logging, "getLogger") : nullptr;
  Py_XDECREF(logging);
  if (get_logger == nullptr) {
    PyErr_Clear();
    b.state = State::Failed;
    return false;
  }
  if (!register_at_exit()) {
    PyErr_Clear();
    Py_DECREF(get_logger);
    b.state = State::Failed;
    return false;
  }
  if (pthread_atfork(before_fork, after_fork_in_parent, keep_own_calls_in_child) != 0) {
    Py_DECREF(get_logger);
    b.state = State::Failed;
    return false;
  }
  b.get_logger = get_logger;
  api::set_exit_holds_host_lock(&exit_holds_interpreter_lock);
  api::LogHook hook;
  hook.enabled = hook_enabled;
  hook.log = hook_log;
  if (!api::install_log_hook(hook)) {
    b.state = State::Failed;
    return false;
  }
  b.state = State::Installed;
  return true;
}

PyObject* init_logging_function(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return nullptr;
  PyObject* fn = PyCFunction_NewEx(&init_logging_def, module, name);
  Py_DECREF(name);
  return fn;
}

PyObject* reset_logging_function(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return nullptr;
  PyObject* fn = PyCFunction_NewEx(&reset_logging_def, module, name);
  Py_DECREF(name);
  return fn;
}

}  // namespace quillmarsh::python
