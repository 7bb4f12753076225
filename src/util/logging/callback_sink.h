// The callback sink of the library's log subscriber: each admitted event
// goes to a host function (the C interface's log callback).
#pragma once

#include <string>
#include <string_view>

#include "util/logging/klog.h"

namespace quillmarsh::util::logging {

// A host function receiving events: the lower-case level, the target and the
// message with its fields. The strings live only for the call. It is called
// on whichever thread emits the event, possibly on several at once.
using KernelLogCallback = void (*)(const char* level, const char* target, const char* message, void* user_data);

// Builds the text a callback receives: the message, then name=value pairs
// separated by single blanks. A field named "message" replaces the message.
class CallbackMessageVisitor {
 public:
  // A text value, taken as it is.
  void record_str(std::string_view name, std::string_view value);
  // Any other value, already in its debug rendering.
  void record_debug(std::string_view name, std::string_view value);
  void push_field(std::string_view name, std::string_view value);
  std::string finish() &&;

 private:
  std::string message_;
  std::string fields_;
};

// Hands each admitted event to the host callback on the emitting thread, with
// no lock held. Events raised on a thread while it is inside the callback
// (by the host, or by anything the sink calls) are dropped, so a callback that
// logs through the library cannot recurse. Spans are not reported.
class CallbackLogLayer final : public Sink {
 public:
  CallbackLogLayer(KernelLogCallback callback, void* user_data) noexcept : callback_(callback), user_data_(user_data) {}

  void on_event(const Record& record) noexcept override;

 private:
  KernelLogCallback callback_;
  void* user_data_;
};

}  // namespace quillmarsh::util::logging
