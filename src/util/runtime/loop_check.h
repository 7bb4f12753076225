// Checks of the loop rule: code that relies on running on a given loop, on
// some loop, on no loop or outside every runtime says so at its entry with
// one of the macros below. Builds with QMK_LOOP_CHECKS defined (the sanitizer
// builds and Debug builds) enforce them: a failed check prints its name, file
// and line and what the calling thread is, and aborts. Elsewhere they compile
// to nothing (the condition is only type-checked, never evaluated).
//
//   QMK_ASSERT_ON_LOOP(ioc)    the calling thread runs the io_context `ioc`:
//                              state owned by one loop is touched on that
//                              loop only.
//   QMK_ASSERT_ON_A_LOOP()     not a compute thread: one of a runtime's loops,
//                              or a thread outside every runtime (a test
//                              driving an io_context of its own).
//   QMK_ASSERT_OFF_LOOP()      no loop: a compute thread, or a thread outside
//                              every runtime. For work that would hold up a
//                              loop's I/O.
//   QMK_ASSERT_OFF_RUNTIME()   no thread of any runtime (loop or compute): a
//                              caller that may block.
//
// QMK_ASSERT_LIVE_LOOP(ex), in util/runtime/runtime.h (it needs Asio), checks
// where work is placed that `ex` is no loop of a runtime as it was in the
// process this one was forked from.
#pragma once

namespace quillmarsh::util::runtime::loop_check {

// The conditions. Declared in every build, so that a check's condition keeps
// compiling where the checks are off.
// (A template, so that this header needs no Asio header of its own.)
template <typename IoContext>
bool on_loop(IoContext& ioc) noexcept {
  return ioc.get_executor().running_in_this_thread();
}
bool on_a_loop() noexcept;
bool off_loop() noexcept;
bool off_runtime() noexcept;

// Prints "loop check failed: CHECK at FILE:LINE (...)" on stderr and aborts.
[[noreturn]] void failed(const char* check, const char* file, int line) noexcept;

}  // namespace quillmarsh::util::runtime::loop_check

#if defined(QMK_LOOP_CHECKS)
#define QMK_LOOP_CHECK_(condition, text) \
  ((condition) ? static_cast<void>(0) : ::quillmarsh::util::runtime::loop_check::failed(text, __FILE__, __LINE__))
#else
#define QMK_LOOP_CHECK_(condition, text) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif

#define QMK_ASSERT_ON_LOOP(ioc) \
  QMK_LOOP_CHECK_(::quillmarsh::util::runtime::loop_check::on_loop(ioc), "QMK_ASSERT_ON_LOOP(" #ioc ")")
#define QMK_ASSERT_ON_A_LOOP() \
  QMK_LOOP_CHECK_(::quillmarsh::util::runtime::loop_check::on_a_loop(), "QMK_ASSERT_ON_A_LOOP()")
#define QMK_ASSERT_OFF_LOOP() \
  QMK_LOOP_CHECK_(::quillmarsh::util::runtime::loop_check::off_loop(), "QMK_ASSERT_OFF_LOOP()")
#define QMK_ASSERT_OFF_RUNTIME() \
  QMK_LOOP_CHECK_(::quillmarsh::util::runtime::loop_check::off_runtime(), "QMK_ASSERT_OFF_RUNTIME()")
