// The catalog metadata exports: each reads its names from C strings with the
// C interface's own rules (NULL, "" and blanks mean "not given") and runs
// one call of the front-end API's Metadata, handing back an owned result
// stream.
#include <functional>

#include "c_abi/c_strings.h"
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "quillmarsh_sql_kernel.h"
#include "util/text.h"

using namespace quillmarsh;         // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

namespace {

using Text = api::Metadata::Text;

// NULL, "" and a text of white space mean "not given"; anything else is
// checked unchanged, surrounding blanks included.
bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The library's refusal of a name, in this interface's error record.
Result<void> accepted(const std::optional<api::Error>& refusal) {
  // A refusal that stands for a fault does not return from as_c_error: it is thrown again and
  // contained by guard_export in run_metadata.
  if (!refusal) return ok();
  return as_c_error(*refusal);
}

// An optional name or pattern: its text (checked by the library's rules
// here, so the first bad argument in order is the one reported), or absent.
template <typename Check>
Result<Text> optional_name(const char* text, std::string_view name, Check check) {
  KERNEL_ASSIGN_OR_RETURN(std::optional<std::string_view> view, optional_view(text, name));
  // The UTF-8 test has already run, so only valid text can count as blank. "  " is absent and
  // skips the check, while " a " is checked and passed on with its blanks.
  if (!view || blank(*view)) return Text();
  // The check receives the text alone; the argument's name serves only the UTF-8 message built by
  // optional_view.
  KERNEL_TRY(accepted(check(*view)));
  return Text(std::string(*view));
}

Result<Text> opt_ident(const char* text, std::string_view name) {
  return optional_name(text, name, api::check_identifier);
}

Result<Text> opt_pattern(const char* text, std::string_view name) {
  return optional_name(text, name, api::check_like_pattern);
}

// Blank text is not treated as absent here, unlike in opt_ident: null fails in required_view, and
// "" or white space is put to check_identifier like any other name.
Result<std::string> req_ident(const char* text, std::string_view name) {
  KERNEL_ASSIGN_OR_RETURN(std::string_view view, required_view(text, name));
  KERNEL_TRY(accepted(api::check_identifier(view)));
  return std::string(view);
}

// Split at ",", trimmed, empty pieces dropped; none left: no filter.
std::optional<std::vector<std::string>> table_type_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> types;
  size_t start = 0;
  // The bound is inclusive because start may equal the size, after a final comma or for an empty
  // text; substr accepts that position and yields an empty piece. For "TABLE, ,VIEW" (size 12) the
  // pieces are 0-5 "TABLE", 6-7 blank and dropped, and 8-12 "VIEW"; start then becomes 13 and the
  // loop ends.
  while (start <= text->size()) {
    size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    std::string_view piece = util::trim_unicode(std::string_view(*text).substr(start, comma - start));
    if (!piece.empty()) types.emplace_back(piece);
    start = comma + 1;
  }
  // A text such as "" or " , " yields no types, and is passed on as absent rather than as a filter
  // with nothing in it.
  if (types.empty()) return std::nullopt;
  return types;
}

// The shared frame of the ten exports: checks session and out, then (once
// the blocking frame accepted the call) reads the names with `read`, which
// returns the call to make, or the error of the first bad argument.
template <typename Read>
int32_t run_metadata(KernelSession* session, KernelResultStream** out, Read&& read) {
  // Emptied ahead of the guard, which does not do it, so that whatever the record holds afterwards
  // comes from this call.
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (session == nullptr) return store_invalid_arg("metadata: session must not be null");
    if (out == nullptr) return store_invalid_arg("metadata: out must not be null");
    // Looks the pointer up by its value without following it, so it must come before
    // session->session is touched below.
    if (!handle_is(session, HandleKind::Session)) {
      return store_invalid_arg(dead_handle_message("metadata: session", HandleKind::Session));
    }
    // blocking_call makes the same test, but only after the names are read. Testing here as well
    // makes a call from a library thread fail for that reason, whatever its arguments hold.
    if (const int32_t rc = refuse_on_library_thread(); rc != 0) return rc;
    // This step only validates the names and packs the call; the metadata call itself runs inside
    // blocking_call.
    auto call = read(session->session.metadata());
    if (!call) return store_and_code(call.error());
    std::optional<api::ResultStream> stream;
    // The optional starts empty and is filled whenever the code is 0, which is what makes the
    // dereference below valid.
    if (const int32_t rc = blocking_call(std::move(call).value(), &stream); rc != 0) return rc;
    auto handle =
        std::make_unique<KernelResultStream>(KernelResultStream{KernelResultStream::Owned{std::move(*stream)}});
    // Registration may throw. The unique_ptr still owns the handle at that point, so it is freed,
    // guard_export returns 10, and the host never sees a pointer the registry does not know.
    register_handle(handle.get(), HandleKind::Stream);
    *out = handle.release();
    // *out is written on this path alone; each earlier return leaves it as the host passed it.
    return 0;
  });
}

// What `read` returns: the call, owning its arguments.
using Call = std::function<api::Result<api::ResultStream>()>;
using Op = Result<Call>;

}  // namespace

extern "C" {

int32_t kernel_metadata_list_catalogs(KernelSession* session, KernelResultStream** out) {
  // md is a parameter of the reader and is gone when the returned call runs, so the call must
  // capture it by value; the other exports do the same with their names.
  return run_metadata(session, out, [&](api::Metadata md) -> Op { return Call([md] { return md.list_catalogs(); }); });
}

int32_t kernel_metadata_list_schemas(KernelSession* session, const char* catalog, const char* schema_pattern,
                                     KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    // Each macro returns on failure, so with both arguments bad the error is about the catalog and
    // schema_pattern is never looked at.
    KERNEL_ASSIGN_OR_RETURN(Text c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text p, opt_pattern(schema_pattern, "schema_pattern"));
    return Call([md, c, p] { return md.list_schemas(c, p); });
  });
}

int32_t kernel_metadata_list_tables(KernelSession* session, const char* catalog, const char* schema_pattern,
                                    const char* table_pattern, const char* table_types, KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    // The catalog is read as a pattern here, whereas the other exports that take a catalog read it
    // as an identifier.
    KERNEL_ASSIGN_OR_RETURN(Text c, opt_pattern(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(Text tp, opt_pattern(table_pattern, "table_pattern"));
    // Only null and UTF-8 are handled at this point; the type names themselves go through neither
    // the identifier nor the pattern check.
    KERNEL_ASSIGN_OR_RETURN(std::optional<std::string> types, optional_str(table_types, "table_types"));
    // The list is split while the call is being built, so the call owns its strings and does not
    // refer to the local text.
    return Call([md, c, sp, tp, types = table_type_list(types)] { return md.list_tables(c, sp, tp, types); });
  });
}

int32_t kernel_metadata_list_columns(KernelSession* session, const char* catalog, const char* schema_pattern,
                                     const char* table_pattern, const char* column_pattern, KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    // An identifier, unlike in kernel_metadata_list_tables, so the same catalog text is held to a
    // different rule in the two exports.
    KERNEL_ASSIGN_OR_RETURN(Text c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(Text tp, opt_pattern(table_pattern, "table_pattern"));
    KERNEL_ASSIGN_OR_RETURN(Text cp, opt_pattern(column_pattern, "column_pattern"));
    return Call([md, c, sp, tp, cp] { return md.list_columns(c, sp, tp, cp); });
  });
}

int32_t kernel_metadata_list_table_types(KernelSession* session, KernelResultStream** out) {
  // There are no names to read, so this reader has no error of its own to return.
  return run_metadata(session, out, [&](api::Metadata md) -> Op { return Call([md] { return md.table_types(); }); });
}

int32_t kernel_metadata_primary_keys(KernelSession* session, const char* catalog, const char* schema, const char* table,
                                     KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    KERNEL_ASSIGN_OR_RETURN(Text c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text sc, opt_ident(schema, "schema"));
    // The table must be given: null fails with "table must not be null", while a null or blank
    // catalog or schema is simply passed on as absent.
    KERNEL_ASSIGN_OR_RETURN(std::string t, req_ident(table, "table"));
    return Call([md, c, sc, t] { return md.primary_keys(c, sc, t); });
  });
}

int32_t kernel_metadata_foreign_keys(KernelSession* session, const char* parent_catalog, const char* parent_schema,
                                     const char* parent_table, const char* foreign_catalog, const char* foreign_schema,
                                     const char* foreign_table, KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    // Each of the six names may be absent, and no combination is refused here: even six nulls
    // produce a call, and the answer is left to foreign_keys. The parent names are checked before
    // the foreign ones.
    KERNEL_ASSIGN_OR_RETURN(Text pc, opt_ident(parent_catalog, "parent_catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text ps, opt_ident(parent_schema, "parent_schema"));
    KERNEL_ASSIGN_OR_RETURN(Text pt, opt_ident(parent_table, "parent_table"));
    KERNEL_ASSIGN_OR_RETURN(Text fc, opt_ident(foreign_catalog, "foreign_catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text fs, opt_ident(foreign_schema, "foreign_schema"));
    KERNEL_ASSIGN_OR_RETURN(Text ft, opt_ident(foreign_table, "foreign_table"));
    return Call([md, pc, ps, pt, fc, fs, ft] { return md.foreign_keys(pc, ps, pt, fc, fs, ft); });
  });
}

int32_t kernel_metadata_functions(KernelSession* session, const char* catalog, const char* schema_pattern,
                                  const char* function_pattern, KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    KERNEL_ASSIGN_OR_RETURN(Text c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text sp, opt_pattern(schema_pattern, "schema_pattern"));
    // A blank pattern reaches the call as an absent value, not as an empty pattern.
    KERNEL_ASSIGN_OR_RETURN(Text fp, opt_pattern(function_pattern, "function_pattern"));
    return Call([md, c, sp, fp] { return md.functions(c, sp, fp); });
  });
}

int32_t kernel_metadata_procedures(KernelSession* session, const char* catalog, const char* schema_pattern,
                                   const char* procedure_pattern, KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    KERNEL_ASSIGN_OR_RETURN(Text c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text sp, opt_pattern(schema_pattern, "schema_pattern"));
    // Read last, so a bad catalog or schema_pattern is reported in preference to a bad
    // procedure_pattern.
    KERNEL_ASSIGN_OR_RETURN(Text pp, opt_pattern(procedure_pattern, "procedure_pattern"));
    return Call([md, c, sp, pp] { return md.procedures(c, sp, pp); });
  });
}

int32_t kernel_metadata_procedure_columns(KernelSession* session, const char* catalog, const char* schema_pattern,
                                          const char* procedure_pattern, const char* column_pattern,
                                          KernelResultStream** out) {
  return run_metadata(session, out, [&](api::Metadata md) -> Op {
    KERNEL_ASSIGN_OR_RETURN(Text c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(Text sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(Text pp, opt_pattern(procedure_pattern, "procedure_pattern"));
    // This name narrows the columns and is independent of procedure_pattern: either may be absent
    // while the other is given.
    KERNEL_ASSIGN_OR_RETURN(Text cp, opt_pattern(column_pattern, "column_pattern"));
    return Call([md, c, sp, pp, cp] { return md.procedure_columns(c, sp, pp, cp); });
  });
}

}  // extern "C"
