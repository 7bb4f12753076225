// Statement handles: SQL text, parameter binds, execution, cancellers.
#include "c_abi/c_strings.h"
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "quillmarsh_sql_kernel.h"
#include "util/text.h"

using namespace quillmarsh;         // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

namespace {

// NULL and liveness checks of a statement argument: 0, or the stored failure.
int32_t check_stmt(KernelStatement* stmt, std::string_view subject, std::string_view null_message) {
  // Null is tested ahead of the handle kind so that it gets its own message; a pointer that is not
  // a live statement gets the dead-handle text instead.
  if (stmt == nullptr) return store_invalid_arg(null_message);
  if (!handle_is(stmt, HandleKind::Statement)) {
    return store_invalid_arg(dead_handle_message(subject, HandleKind::Statement));
  }
  return 0;
}

// Gives the SQL setter and the binders one shared wording; execute and canceller_new call
// check_stmt directly so that their messages name the function.
int32_t check_bind_stmt(KernelStatement* stmt) {
  return check_stmt(stmt, "statement handle", "statement handle must not be null");
}

// The cap is checked here, on the host's size_t, before anything else of
// the value is read; the API checks the rest of the ordinal's rules.
Result<void> check_ordinal(size_t ordinal) {
  // Compared as size_t, before bind_typed casts to int64_t: an ordinal of 2^64-1 would turn into
  // -1 there. Zero passes this test and is left to the API.
  if (ordinal > static_cast<size_t>(api::kMaxParameterOrdinal)) {
    return Error::invalid_argument().format("positional parameter ordinal {} exceeds the maximum of {}", ordinal,
                                            api::kMaxParameterOrdinal);
  }
  return ok();
}

// Expects a live statement and an ordinal that has passed check_ordinal, because the cast to
// int64_t relies on the cap. It has no exception guard of its own and runs inside the caller's
// catch_ffi.
int32_t bind_typed(KernelStatement* stmt, size_t ordinal, api::ParamValue value) {
  if (auto bound = stmt->statement.bind_value(static_cast<int64_t>(ordinal), std::move(value)); !bound) {
    return store_api_error(bound.error());
  }
  return 0;
}

// Common path of the null, bool, int64 and double binders: the handle is checked first, then the
// ordinal, then the API binds. The first failure is stored and its code returned, so a bad ordinal
// never reaches the statement.
int32_t bind_value(KernelStatement* stmt, size_t ordinal, api::ParamValue value) {
  return catch_ffi([&]() -> int32_t {
    if (const int32_t rc = check_bind_stmt(stmt); rc != 0) return rc;
    if (auto checked = check_ordinal(ordinal); !checked) return store_and_code(checked.error());
    return bind_typed(stmt, ordinal, std::move(value));
  });
}

}  // namespace

extern "C" {

int32_t kernel_statement_set_sql(KernelStatement* stmt, const char* sql) {
  return catch_ffi([&]() -> int32_t {
    if (const int32_t rc = check_bind_stmt(stmt); rc != 0) return rc;
    Result<std::string> text = required_str(sql, "sql");
    if (!text) return store_and_code(text.error());
    // Reached once the handle and the text have both passed, so a failed call leaves the
    // statement's earlier SQL in place.
    stmt->statement.set_sql(std::move(text).value());
    return 0;
  });
}

// std::monostate carries the SQL NULL. The string binder refuses a null pointer, so a NULL has to
// be bound here and not there.
int32_t kernel_statement_bind_null(KernelStatement* stmt, size_t ordinal) {
  return bind_value(stmt, ordinal, std::monostate{});
}

int32_t kernel_statement_bind_bool(KernelStatement* stmt, size_t ordinal, bool value) {
  return bind_value(stmt, ordinal, value);
}

int32_t kernel_statement_bind_int64(KernelStatement* stmt, size_t ordinal, int64_t value) {
  return bind_value(stmt, ordinal, value);
}

int32_t kernel_statement_bind_double(KernelStatement* stmt, size_t ordinal, double value) {
  return bind_value(stmt, ordinal, value);
}

// Does not go through bind_value because its checks run in another order: handle, null value,
// ordinal, then the text itself. A null value with an ordinal above the cap is therefore reported
// as a null value, while invalid UTF-8 with such an ordinal is reported as a bad ordinal.
int32_t kernel_statement_bind_string(KernelStatement* stmt, size_t ordinal, const char* value) {
  return catch_ffi([&]() -> int32_t {
    if (const int32_t rc = check_bind_stmt(stmt); rc != 0) return rc;
    // The value is looked at before the ordinal.
    if (value == nullptr) return store_invalid_arg("string parameter value must not be null");
    if (auto checked = check_ordinal(ordinal); !checked) return store_and_code(checked.error());
    // Null was ruled out above, so a failure here is reported with the fixed UTF-8 message instead
    // of the text required_str returned.
    Result<std::string> text = required_str(value, "string parameter");
    if (!text) return store_invalid_arg("string parameter is not valid UTF-8");
    return bind_typed(stmt, ordinal, std::move(text).value());
  });
}

// Binds a value given as text with its SQL type name, and takes no ordinal. Type, name and value
// are converted in that order, and nothing is bound until all three have passed.
int32_t kernel_statement_bind_parameter(KernelStatement* stmt, const char* name, const char* sql_type,
                                        const char* value) {
  return catch_ffi([&]() -> int32_t {
    if (const int32_t rc = check_bind_stmt(stmt); rc != 0) return rc;
    Result<std::string> type = required_str(sql_type, "parameter sql_type");
    if (!type) return store_and_code(type.error());
    // An empty type is an error, whereas an empty name further down counts as no name and an empty
    // value is passed on as it is.
    if (type->empty()) return store_invalid_arg("parameter sql_type must not be empty");
    Result<std::optional<std::string>> n = optional_str(name, "parameter name");
    if (!n) return store_and_code(n.error());
    Result<std::optional<std::string>> v = optional_str(value, "parameter value");
    if (!v) return store_and_code(v.error());
    std::optional<std::string> raw_name = std::move(n).value();
    if (raw_name && raw_name->empty()) raw_name.reset();  // "" names nothing
    stmt->statement.bind_raw_param(std::move(raw_name), std::move(type).value(), std::move(v).value());
    return 0;
  });
}

// Runs the statement, waits for the result and hands the caller a new executed-statement handle.
// `*out` is written as the last step, so after a failure it still holds what the caller had put
// there.
int32_t kernel_statement_execute(KernelStatement* stmt, KernelExecutedStatement** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc =
            check_stmt(stmt, "kernel_statement_execute: stmt", "kernel_statement_execute: stmt must not be null");
        rc != 0) {
      return rc;
    }
    if (out == nullptr) return store_invalid_arg("kernel_statement_execute: out must not be null");
    // Starts empty and is filled by blocking_call; it is dereferenced only after a zero return
    // code.
    std::optional<api::ExecutedStatement> executed;
    if (const int32_t rc = blocking_call([&] { return stmt->statement.execute(); }, &executed); rc != 0) return rc;
    // The id is copied out before `*executed` is moved into the handle below.
    std::string query_id = util::to_cstring_lossy(executed->statement_id());
    std::unique_ptr<KernelExecutedStatement> handle(new KernelExecutedStatement{
        std::move(*executed), std::make_shared<std::atomic<bool>>(true), std::move(query_id)});
    // Registered while the unique_ptr still owns it: an exception here frees the object, and the
    // caller never receives a handle that the liveness checks do not know.
    register_handle(handle.get(), HandleKind::Executed);
    *out = handle.release();
    return 0;
  });
}

// Looks at neither argument, so even null pointers get this same error, and `*out` is not written.
int32_t kernel_statement_submit(KernelStatement* /*stmt*/, KernelExecutedStatement** /*out*/) {
  clear_last_error();
  return store_invalid_arg("async submit is not exposed over the v0 C ABI; use the synchronous execute path");
}

int32_t kernel_statement_close(KernelStatement* stmt) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (stmt == nullptr) return store_invalid_arg("kernel_statement_close: stmt must not be null");
    // Unregistering doubles as the liveness check: the delete below is reached only if the entry
    // was there, so closing a handle twice in a row gives the dead-handle error instead of a
    // second delete.
    if (!unregister_handle(stmt, HandleKind::Statement)) {
      return store_invalid_arg(dead_handle_message("kernel_statement_close: stmt", HandleKind::Statement));
    }
    // Releasing the statement invalidates the latest execution's handles and
    // sends nothing (api::Statement::close would close that server
    // statement and wait).
    delete stmt;
    return 0;
  });
}

// The canceller is a handle of its own kind, owned by the caller and released with
// kernel_statement_canceller_free; closing the statement does not delete it.
int32_t kernel_statement_canceller_new(KernelStatement* stmt, KernelStatementCanceller** out) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (const int32_t rc = check_stmt(stmt, "kernel_statement_canceller_new: stmt",
                                      "kernel_statement_canceller_new: stmt must not be null");
        rc != 0) {
      return rc;
    }
    if (out == nullptr) return store_invalid_arg("kernel_statement_canceller_new: out must not be null");
    auto handle = std::make_unique<KernelStatementCanceller>(KernelStatementCanceller{stmt->statement.canceller()});
    register_handle(handle.get(), HandleKind::Canceller);
    *out = handle.release();
    return 0;
  });
}

int32_t kernel_statement_canceller_cancel(KernelStatementCanceller* canceller, bool* sent) {
  return catch_ffi([&]() -> int32_t {
    // Cleared before any check, so each failure below leaves the caller's flag false. `sent` may
    // be null when the caller does not need the answer.
    if (sent != nullptr) *sent = false;
    if (canceller == nullptr) return store_invalid_arg("kernel_statement_canceller_cancel: handle must not be null");
    if (!handle_is(canceller, HandleKind::Canceller)) {
      return store_invalid_arg(dead_handle_message("kernel_statement_canceller_cancel: handle", HandleKind::Canceller));
    }
    // A local takes the result because `sent` may be null. A return of 0 with `*sent` false means
    // that the call succeeded but no cancel was dispatched.
    bool dispatched = false;
    if (const int32_t rc = blocking_call([&] { return canceller->canceller.cancel(); }, &dispatched); rc != 0) {
      return rc;
    }
    if (sent != nullptr) *sent = dispatched;
    return 0;
  });
}

int32_t kernel_statement_canceller_free(KernelStatementCanceller* canceller) {
  return catch_ffi([&]() -> int32_t {
    if (canceller == nullptr) return store_invalid_arg("kernel_statement_canceller_free: handle must not be null");
    // As in kernel_statement_close, the entry is removed before the delete, so later checks no
    // longer find the handle. A null canceller is an error here, not a no-op as with free().
    if (!unregister_handle(canceller, HandleKind::Canceller)) {
      return store_invalid_arg(dead_handle_message("kernel_statement_canceller_free: handle", HandleKind::Canceller));
    }
    delete canceller;
    return 0;
  });
}

}  // extern "C"
