// The front-end API's catalog metadata calls. An absent name means "any";
// "" and blank texts are refused for exact names; "" as a pattern matches
// nothing; a catalog of "" for list_schemas and list_columns gives an empty
// result. (The C interface turns its blank texts into absent names first.)
#include "api/state.h"
#include "metadata_v0/metadata.h"

namespace quillmarsh::api {
namespace {

using metadata_v0::Identifier;
using metadata_v0::LikePattern;
using metadata_v0::StreamPtr;

// Runs one call on the session's runtime: `call` (given its own copy of the
// Metadata) checks the names and runs the operation; it lives in this frame
// for as long as its operation does.
template <typename Call>
quillmarsh::Async<StreamPtr> run_call(session::state::SessionPtr session, Call call) {
  // A coroutine lambda reads its captures through the closure object, not from its own frame. As
  // call is a by-value parameter of this coroutine, the closure and the names it captured stay
  // alive until the co_await below has finished. Returning the inner operation without awaiting it
  // would destroy them first.
  const metadata_v0::Metadata md(std::move(session));
  co_return co_await call(md);
}

// The common path of the catalog calls: start the coroutine on the session's runtime, wait for it,
// then turn a core error into an API error or wrap the stream. A name refused inside call arrives
// here as an ordinary error.
template <typename Call>
Result<ResultStream> blocking(const std::shared_ptr<detail::SessionState>& s, Call call) {
  return contained([&]() -> Result<ResultStream> {
    quillmarsh::Result<StreamPtr> stream = run_blocking(*s->runtime, run_call(s->session.inner(), std::move(call)));
    if (!stream) return to_api_error(stream.error());
    // The stream state shares the runtime, so the result can still be read after the Metadata and
    // Session handles are gone.
    return Access::make<ResultStream>(
        std::make_shared<detail::StreamState>(detail::StreamState{s->runtime, std::move(*stream)}));
  });
}

// Turns a checked construction around: success becomes "no refusal" and the constructed value is
// dropped, so only the error survives.
template <typename T>
std::optional<Error> refusal_of(const quillmarsh::Result<T>& checked) {
  if (checked) return std::nullopt;
  return to_api_error(checked.error());
}

}  // namespace

// Uses the same Identifier::create that primary_keys applies to its table, so a binding can test a
// name early and get the same verdict without a runtime.
std::optional<Error> check_identifier(std::string_view text) {
  return contained([&] { return refusal_of(Identifier::create(text)); });
}

// The pattern counterpart of check_identifier. The two are separate because a text may be
// acceptable as a pattern and not as an exact name.
std::optional<Error> check_like_pattern(std::string_view text) {
  return contained([&] { return refusal_of(LikePattern::create(text)); });
}

Result<ResultStream> Metadata::list_catalogs() const {
  // There are no names to check, so the lambda is no coroutine: it hands md's operation back for
  // run_call to await.
  return blocking(state_, [](metadata_v0::Metadata md) { return md.list_catalogs(); });
}

Result<ResultStream> Metadata::list_schemas(Text catalog, Text schema_pattern) const {
  return blocking(state_, [catalog, schema_pattern](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // Yields a pair, the exact catalog first and the schema pattern second. A refused name ends
    // the coroutine with its error, before list_schemas is called.
    KERNEL_CO_ASSIGN_OR_RETURN(auto args, metadata_v0::exact_catalog_and_pattern(catalog, schema_pattern));
    co_return co_await md.list_schemas(std::move(args.first), std::move(args.second));
  });
}

Result<ResultStream> Metadata::list_tables(Text catalog_pattern, Text schema_pattern, Text table_pattern,
                                           std::optional<std::vector<std::string>> table_types) const {
  // Captures by copy, so the closure owns the texts while the operation runs. All three names are
  // patterns here, while list_columns wants an exact catalog.
  return blocking(state_, [=](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // Checked from left to right, stopping at the first refusal: if both the schema and the table
    // pattern are bad, the caller hears only about the schema.
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> c, LikePattern::from_opt(catalog_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> sp, LikePattern::from_opt(schema_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> tp, LikePattern::from_opt(table_pattern));
    // The patterns are locals and can be moved; table_types is a capture of a non-mutable lambda,
    // hence const, and is passed as it is.
    co_return co_await md.list_tables(std::move(c), std::move(sp), std::move(tp), table_types);
  });
}

Result<ResultStream> Metadata::list_columns(Text catalog, Text schema_pattern, Text table_pattern,
                                            Text column_pattern) const {
  return blocking(state_, [=](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // The catalog and schema go through the same helper as in list_schemas, so both calls treat
    // them alike. The table and column patterns are checked after them.
    KERNEL_CO_ASSIGN_OR_RETURN(auto args, metadata_v0::exact_catalog_and_pattern(catalog, schema_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> tp, LikePattern::from_opt(table_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> cp, LikePattern::from_opt(column_pattern));
    co_return co_await md.list_columns(std::move(args.first), std::move(args.second), std::move(tp), std::move(cp));
  });
}

Result<ResultStream> Metadata::table_types() const {
  return blocking(state_, [](metadata_v0::Metadata md) { return md.table_types(); });
}

Result<ResultStream> Metadata::type_info() const {
  return blocking(state_, [](metadata_v0::Metadata md) { return md.type_info(); });
}

Result<ResultStream> Metadata::primary_keys(Text catalog, Text schema, std::string table) const {
  return blocking(state_, [=](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // The catalog and schema may be absent and then stay absent in the request. The table is a
    // plain string because it must be given, so it uses create() instead of from_opt().
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> c, Identifier::from_opt(catalog));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> sc, Identifier::from_opt(schema));
    KERNEL_CO_ASSIGN_OR_RETURN(Identifier t, Identifier::create(table));
    co_return co_await md.primary_keys(std::move(c), std::move(sc), std::move(t));
  });
}

Result<ResultStream> Metadata::foreign_keys(Text parent_catalog, Text parent_schema, Text parent_table,
                                            Text foreign_catalog, Text foreign_schema, Text foreign_table) const {
  return blocking(state_, [=](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // The six names have one type, so a swapped pair would still compile: keep parent before
    // foreign, and catalog, schema, table within each. No combination is judged here; even six
    // absent names go on to md.foreign_keys.
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> pc, Identifier::from_opt(parent_catalog));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> ps, Identifier::from_opt(parent_schema));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> pt, Identifier::from_opt(parent_table));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> fc, Identifier::from_opt(foreign_catalog));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> fs, Identifier::from_opt(foreign_schema));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> ft, Identifier::from_opt(foreign_table));
    co_return co_await md.foreign_keys(std::move(pc), std::move(ps), std::move(pt), std::move(fc), std::move(fs),
                                       std::move(ft));
  });
}

Result<ResultStream> Metadata::functions(Text catalog, Text schema_pattern, Text function_pattern) const {
  return blocking(state_, [=](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // The catalog is checked as a plain identifier, not by exact_catalog_and_pattern, so a blank
    // one is an error here where list_schemas would give an empty result.
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> c, Identifier::from_opt(catalog));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> sp, LikePattern::from_opt(schema_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> fp, LikePattern::from_opt(function_pattern));
    co_return co_await md.functions(std::move(c), std::move(sp), std::move(fp));
  });
}

Result<ResultStream> Metadata::procedures(Text catalog, Text schema_pattern, Text procedure_pattern) const {
  return blocking(state_, [=](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // Same rules as functions(): an exact catalog, then two patterns, checked in that order before
    // anything is run.
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> c, Identifier::from_opt(catalog));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> sp, LikePattern::from_opt(schema_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> pp, LikePattern::from_opt(procedure_pattern));
    co_return co_await md.procedures(std::move(c), std::move(sp), std::move(pp));
  });
}

Result<ResultStream> Metadata::procedure_columns(Text catalog, Text schema_pattern, Text procedure_pattern,
                                                 Text column_pattern) const {
  return blocking(state_, [=](metadata_v0::Metadata md) -> quillmarsh::Async<StreamPtr> {
    // Extends the checks of procedures() with a column pattern, tested last, so a bad procedure
    // pattern is reported ahead of a bad column pattern.
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<Identifier> c, Identifier::from_opt(catalog));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> sp, LikePattern::from_opt(schema_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> pp, LikePattern::from_opt(procedure_pattern));
    KERNEL_CO_ASSIGN_OR_RETURN(std::optional<LikePattern> cp, LikePattern::from_opt(column_pattern));
    co_return co_await md.procedure_columns(std::move(c), std::move(sp), std::move(pp), std::move(cp));
  });
}

}  // namespace quillmarsh::api
