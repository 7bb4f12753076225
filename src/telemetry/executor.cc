#include "telemetry/executor.h"

namespace quillmarsh::telemetry {

util::runtime::Runtime& telemetry_runtime() {
  // Never destroyed: a destroyed io_context must never receive a posted
  // flush. Like every runtime it stops when the process exits.
  static auto* holder = new std::shared_ptr<util::runtime::Runtime>(util::runtime::Runtime::create("qmk-telemetry", 1));
  return **holder;
}

}  // namespace quillmarsh::telemetry
