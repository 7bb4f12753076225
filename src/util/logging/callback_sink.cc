#include "util/logging/callback_sink.h"

#include <utility>

#include "util/text.h"

namespace quillmarsh::util::logging {
namespace {

// Set while this thread is inside the callback sink; events raised meanwhile
// on the same thread are dropped.
constinit thread_local bool IN_CALLBACK = false;

const char* lower_level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "error";
}

}  // namespace

void CallbackMessageVisitor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") {
    message_.assign(value);
  } else {
    push_field(name, value);
  }
}

void CallbackMessageVisitor::record_debug(std::string_view name, std::string_view value) { record_str(name, value); }

void CallbackMessageVisitor::push_field(std::string_view name, std::string_view value) {
  if (!fields_.empty()) fields_ += ' ';
  fields_.append(name);
  fields_ += '=';
  fields_.append(value);
}

std::string CallbackMessageVisitor::finish() && {
  if (message_.empty()) return std::move(fields_);
  if (fields_.empty()) return std::move(message_);
  message_ += ' ';
  message_ += fields_;
  return std::move(message_);
}

void CallbackLogLayer::on_event(const Record& record) noexcept {
  if (callback_ == nullptr) return;
  // A nested event leaves the flag set for the outer call to clear.
  if (std::exchange(IN_CALLBACK, true)) return;
  struct Clear {
    ~Clear() { IN_CALLBACK = false; }
  } clear;
  try {
    CallbackMessageVisitor visitor;
    visitor.record_str("message", record.message);
    for (const Field& f : record.fields) {
      if (f.is_text) {
        visitor.record_str(f.name, f.value);
      } else {
        visitor.record_debug(f.name, f.value);
      }
    }
    const std::string target = to_cstring_lossy(record.target);
    const std::string message = to_cstring_lossy(std::move(visitor).finish());
    callback_(lower_level_name(record.level), target.c_str(), message.c_str(), user_data_);
  } catch (...) {
    // Out of memory while building the texts: the event is lost.
  }
}

}  // namespace quillmarsh::util::logging
