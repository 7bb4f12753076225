#include "telemetry/executor.h"

namespace quillmarsh::telemetry {

util::runtime::Runtime& telemetry_runtime() {
  // Leaked on purpose: the thread keeps running while the process exits, and
  // a destroyed io_context must never receive a posted flush.
  static auto* holder = new std::shared_ptr<util::runtime::Runtime>(util::runtime::Runtime::create("qmk-telemetry", 1));
  return **holder;
}

}  // namespace quillmarsh::telemetry
