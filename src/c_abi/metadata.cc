// The catalog metadata exports. Until the metadata calls are in, each checks
// its session and out arguments and reports that the call is not available.
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "quillmarsh_sql_kernel.h"

using namespace quillmarsh;          // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

namespace {

int32_t not_available(KernelSession* session, KernelResultStream** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (session == nullptr) return store_invalid_arg("metadata: session must not be null");
    if (out == nullptr) return store_invalid_arg("metadata: out must not be null");
    return store_and_code(Error::internal().with_message("catalog metadata calls are not available in this build yet"));
  });
}

}  // namespace

extern "C" {

int32_t kernel_metadata_list_catalogs(KernelSession* session, KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_list_schemas(KernelSession* session, const char*, const char*, KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_list_tables(KernelSession* session, const char*, const char*, const char*, const char*,
                                    KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_list_columns(KernelSession* session, const char*, const char*, const char*, const char*,
                                     KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_list_table_types(KernelSession* session, KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_primary_keys(KernelSession* session, const char*, const char*, const char*,
                                     KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_foreign_keys(KernelSession* session, const char*, const char*, const char*, const char*,
                                     const char*, const char*, KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_functions(KernelSession* session, const char*, const char*, const char*,
                                  KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_procedures(KernelSession* session, const char*, const char*, const char*,
                                   KernelResultStream** out) {
  return not_available(session, out);
}
int32_t kernel_metadata_procedure_columns(KernelSession* session, const char*, const char*, const char*, const char*,
                                          KernelResultStream** out) {
  return not_available(session, out);
}

}  // extern "C"
