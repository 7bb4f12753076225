// The catalog metadata exports: each reads its names from C strings and runs
// one Metadata call on the process runtime, handing back an owned result
// stream.
#include <tuple>

#include "c_abi/c_strings.h"
#include "c_abi/error.h"
#include "c_abi/frame.h"
#include "c_abi/handles.h"
#include "metadata_v0/metadata.h"
#include "quillmarsh_sql_kernel.h"
#include "util/text.h"

using namespace quillmarsh;          // NOLINT
using namespace quillmarsh::c_abi;  // NOLINT

namespace {

using metadata_v0::Identifier;
using metadata_v0::LikePattern;
using metadata_v0::StreamPtr;
using OptIdent = std::optional<Identifier>;
using OptPattern = std::optional<LikePattern>;

// NULL, "" and a text of white space mean "not given"; anything else is
// checked unchanged, surrounding blanks included.
bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

Result<OptIdent> opt_ident(const char* text, std::string_view name) {
  KERNEL_ASSIGN_OR_RETURN(std::optional<std::string_view> view, optional_view(text, name));
  if (!view || blank(*view)) return OptIdent();
  KERNEL_ASSIGN_OR_RETURN(Identifier id, Identifier::create(*view));
  return OptIdent(std::move(id));
}

Result<OptPattern> opt_pattern(const char* text, std::string_view name) {
  KERNEL_ASSIGN_OR_RETURN(std::optional<std::string_view> view, optional_view(text, name));
  if (!view || blank(*view)) return OptPattern();
  KERNEL_ASSIGN_OR_RETURN(LikePattern p, LikePattern::create(*view));
  return OptPattern(std::move(p));
}

Result<Identifier> req_ident(const char* text, std::string_view name) {
  KERNEL_ASSIGN_OR_RETURN(std::string_view view, required_view(text, name));
  return Identifier::create(view);
}

// Split at ",", trimmed, empty pieces dropped; none left: no filter.
metadata_v0::TableTypes table_type_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> types;
  size_t start = 0;
  while (start <= text->size()) {
    size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    std::string_view piece = util::trim_unicode(std::string_view(*text).substr(start, comma - start));
    if (!piece.empty()) types.emplace_back(piece);
    start = comma + 1;
  }
  if (types.empty()) return std::nullopt;
  return types;
}

struct OwnedStream {
  std::unique_ptr<result_stream::ResultStream> stream;
};

// Runs one metadata call over its own share of the session state.
template <typename Call>
Async<OwnedStream> run_call(session::state::SessionPtr session, Call call) {
  metadata_v0::Metadata md(std::move(session));
  KERNEL_CO_ASSIGN_OR_RETURN(StreamPtr stream, co_await call(md));
  co_return OwnedStream{std::move(stream)};
}

// The shared frame of the ten exports: checks session and out, then (once
// the blocking frame accepted the call) reads the names with `read`, which
// returns the operation to run.
template <typename Read>
int32_t run_metadata(KernelSession* session, KernelResultStream** out, Read&& read) {
  clear_last_error();
  return guard_export<int32_t>(10, [&]() -> int32_t {
    if (session == nullptr) return store_invalid_arg("metadata: session must not be null");
    if (out == nullptr) return store_invalid_arg("metadata: out must not be null");
    if (!handle_is(session, HandleKind::Session)) {
      return store_invalid_arg(dead_handle_message("metadata: session", HandleKind::Session));
    }
    OwnedStream made;
    const int32_t rc = block_on_ffi_made<OwnedStream>([&] { return read(session->session.inner()); }, &made);
    if (rc != 0) return rc;
    auto handle = std::make_unique<KernelResultStream>();
    result_stream::SchemaPtr schema = made.stream->schema();
    handle->inner = KernelResultStream::Owned{std::move(made.stream), std::move(schema)};
    register_handle(handle.get(), HandleKind::Stream);
    *out = handle.release();
    return 0;
  });
}

using Op = Result<Async<OwnedStream>>;

}  // namespace

extern "C" {

int32_t kernel_metadata_list_catalogs(KernelSession* session, KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    return run_call(std::move(s), [](const metadata_v0::Metadata& md) { return md.list_catalogs(); });
  });
}

int32_t kernel_metadata_list_schemas(KernelSession* session, const char* catalog, const char* schema_pattern,
                                     KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptIdent c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern p, opt_pattern(schema_pattern, "schema_pattern"));
    return run_call(std::move(s), [c = std::move(c), p = std::move(p)](const metadata_v0::Metadata& md) {
      return md.list_schemas(c, p);
    });
  });
}

int32_t kernel_metadata_list_tables(KernelSession* session, const char* catalog, const char* schema_pattern,
                                    const char* table_pattern, const char* table_types, KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptPattern c, opt_pattern(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern tp, opt_pattern(table_pattern, "table_pattern"));
    KERNEL_ASSIGN_OR_RETURN(std::optional<std::string> types, optional_str(table_types, "table_types"));
    return run_call(std::move(s), [c = std::move(c), sp = std::move(sp), tp = std::move(tp),
                                   types = std::move(types)](const metadata_v0::Metadata& md) {
      return md.list_tables(c, sp, tp, table_type_list(types));
    });
  });
}

int32_t kernel_metadata_list_columns(KernelSession* session, const char* catalog, const char* schema_pattern,
                                     const char* table_pattern, const char* column_pattern,
                                     KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptIdent c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern tp, opt_pattern(table_pattern, "table_pattern"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern cp, opt_pattern(column_pattern, "column_pattern"));
    return run_call(std::move(s), [c = std::move(c), sp = std::move(sp), tp = std::move(tp),
                                   cp = std::move(cp)](const metadata_v0::Metadata& md) {
      return md.list_columns(c, sp, tp, cp);
    });
  });
}

int32_t kernel_metadata_list_table_types(KernelSession* session, KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    return run_call(std::move(s), [](const metadata_v0::Metadata& md) { return md.table_types(); });
  });
}

int32_t kernel_metadata_primary_keys(KernelSession* session, const char* catalog, const char* schema,
                                     const char* table, KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptIdent c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptIdent sc, opt_ident(schema, "schema"));
    KERNEL_ASSIGN_OR_RETURN(Identifier t, req_ident(table, "table"));
    return run_call(std::move(s), [c = std::move(c), sc = std::move(sc),
                                   t = std::move(t)](const metadata_v0::Metadata& md) {
      return md.primary_keys(c, sc, t);
    });
  });
}

int32_t kernel_metadata_foreign_keys(KernelSession* session, const char* parent_catalog, const char* parent_schema,
                                     const char* parent_table, const char* foreign_catalog,
                                     const char* foreign_schema, const char* foreign_table,
                                     KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptIdent pc, opt_ident(parent_catalog, "parent_catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptIdent ps, opt_ident(parent_schema, "parent_schema"));
    KERNEL_ASSIGN_OR_RETURN(OptIdent pt, opt_ident(parent_table, "parent_table"));
    KERNEL_ASSIGN_OR_RETURN(OptIdent fc, opt_ident(foreign_catalog, "foreign_catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptIdent fs, opt_ident(foreign_schema, "foreign_schema"));
    KERNEL_ASSIGN_OR_RETURN(OptIdent ft, opt_ident(foreign_table, "foreign_table"));
    return run_call(std::move(s), [pc = std::move(pc), ps = std::move(ps), pt = std::move(pt), fc = std::move(fc),
                                   fs = std::move(fs), ft = std::move(ft)](const metadata_v0::Metadata& md) {
      return md.foreign_keys(pc, ps, pt, fc, fs, ft);
    });
  });
}

int32_t kernel_metadata_functions(KernelSession* session, const char* catalog, const char* schema_pattern,
                                  const char* function_pattern, KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptIdent c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern fp, opt_pattern(function_pattern, "function_pattern"));
    return run_call(std::move(s), [c = std::move(c), sp = std::move(sp),
                                   fp = std::move(fp)](const metadata_v0::Metadata& md) {
      return md.functions(c, sp, fp);
    });
  });
}

int32_t kernel_metadata_procedures(KernelSession* session, const char* catalog, const char* schema_pattern,
                                   const char* procedure_pattern, KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptIdent c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern pp, opt_pattern(procedure_pattern, "procedure_pattern"));
    return run_call(std::move(s), [c = std::move(c), sp = std::move(sp),
                                   pp = std::move(pp)](const metadata_v0::Metadata& md) {
      return md.procedures(c, sp, pp);
    });
  });
}

int32_t kernel_metadata_procedure_columns(KernelSession* session, const char* catalog, const char* schema_pattern,
                                          const char* procedure_pattern, const char* column_pattern,
                                          KernelResultStream** out) {
  return run_metadata(session, out, [&](session::state::SessionPtr s) -> Op {
    KERNEL_ASSIGN_OR_RETURN(OptIdent c, opt_ident(catalog, "catalog"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern sp, opt_pattern(schema_pattern, "schema_pattern"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern pp, opt_pattern(procedure_pattern, "procedure_pattern"));
    KERNEL_ASSIGN_OR_RETURN(OptPattern cp, opt_pattern(column_pattern, "column_pattern"));
    return run_call(std::move(s), [c = std::move(c), sp = std::move(sp), pp = std::move(pp),
                                   cp = std::move(cp)](const metadata_v0::Metadata& md) {
      return md.procedure_columns(c, sp, pp, cp);
    });
  });
}

}  // extern "C"
