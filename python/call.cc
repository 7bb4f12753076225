/*
 * Counts the borrows that let Python calls share an instance or hold it alone, and supplies
 * helpers for logging, thread checks and text. Taking and returning a borrow are plain changes to
 * the cell, made under the interpreter lock. Both compare fork generations, so a count inherited
 * through a fork is dropped.
 */
#include "call.h"

#include <cstdio>

namespace quillmarsh::python {

void log_debug(const std::string& message, std::source_location where) {
  api::emit_log(api::LogLevel::Debug, kBindingTarget, message, where.file_name(), where.line());
}

bool Borrow::take(BorrowCell& cell, BorrowKind kind) {
  const uint64_t generation = api::fork_generation();
  if (cell.generation != generation) {
    // Counted in the process this one was forked from: what is left of it
    // belongs to threads this process does not have.
    cell.state = 0;
    cell.generation = generation;
  }
  if (kind == BorrowKind::Exclusive) {
    // Any count refuses an exclusive borrow, 2 as well as -1; a shared one is refused only below
    // zero.
    if (cell.state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    cell.state = -1;
  } else {
    if (cell.state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++cell.state;
  }
  // Recorded only on success, so a refused Borrow gives nothing back. Take once per object: a
  // second success would overwrite the first cell.
  cell_ = &cell;
  generation_ = generation;
  kind_ = kind;
  return true;
}

Borrow::~Borrow() {
  if (cell_ == nullptr || cell_->generation != generation_) return;
  if (kind_ == BorrowKind::Exclusive) {
    cell_->state = 0;
  } else {
    --cell_->state;
  }
}

bool may_block() {
  if (!api::on_library_thread()) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "quillmarsh_sql_kernel: this call would block an asio runtime worker thread; call it from an "
                  "ordinary Python thread");
  return false;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and match the
    // control-character test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, are two bytes in UTF-8.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

PyObject* to_py_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace quillmarsh::python
