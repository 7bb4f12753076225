/*
 * Answers each asynchronous transport operation with one shared error. Each method is a coroutine
 * whose body is a single co_return of the error built by the helper below, so no argument is read
 * and no state is kept between calls. The calls therefore need no order: closing a statement that
 * was never submitted fails just as submitting one does. A derived transport replaces single
 * methods, and those it leaves alone keep failing here.
 */
#include "support/unsupported_transport.h"

#include "reader/result_reader.h"  // destroys the (never set) readers of results

namespace quillmarsh::testing {

using client::transport::ExecuteResponse;
using client::transport::ExecuteResult;

namespace {
// Builds a fresh Error for each call, so the code and message are set in one place. The same value
// is returned for every result type below, Async<void> included.
Error unsupported() { return Error::internal().with_message("not supported by this test transport"); }
}  // namespace

Async<std::string> UnsupportedTransport::create_session(std::optional<std::string>, std::optional<std::string>,
                                                        std::map<std::string, std::string>) {
  co_return unsupported();
}
Async<void> UnsupportedTransport::delete_session(std::string) { co_return unsupported(); }
Async<ExecuteResult> UnsupportedTransport::execute_statement(std::string, std::string,
                                                             client::transport::ExecuteParams) {
  co_return unsupported();
}
Async<client::transport::DirectExecuteOutcome> UnsupportedTransport::execute_statement_direct(
    std::string, std::string, client::transport::ExecuteParams) {
  co_return unsupported();
}
Async<ExecuteResponse> UnsupportedTransport::submit_statement(std::string, std::string,
                                                              client::transport::ExecuteParams) {
  co_return unsupported();
}
// The caller gets an error here, not an empty optional, so the answer can't be mistaken for a
// successful call without a result.
Async<std::optional<ExecuteResult>> UnsupportedTransport::fetch_completed_result(std::string) {
  co_return unsupported();
}
Async<ExecuteResponse> UnsupportedTransport::statement_status(std::string) { co_return unsupported(); }
// Both integers are ignored, so a negative or huge value gives the same error as a valid one.
Async<client::transport::ChunkLinkFetchResult> UnsupportedTransport::get_result_chunks(std::string, int64_t, int64_t) {
  co_return unsupported();
}
Async<client::transport::InlineChunk> UnsupportedTransport::get_inline_chunk(std::string, int64_t, int64_t) {
  co_return unsupported();
}
// Cancelling and closing fail too, so a test that expects either to succeed must override it.
Async<void> UnsupportedTransport::cancel_statement(std::string) { co_return unsupported(); }
Async<void> UnsupportedTransport::close_statement(std::string) { co_return unsupported(); }

// The return type needs the class name because it stands before the method's own scope begins;
// Text, inside the parameter list, is found without it.
UnsupportedTransport::Listing UnsupportedTransport::list_catalogs(std::string) { co_return unsupported(); }
UnsupportedTransport::Listing UnsupportedTransport::list_schemas(std::string, Text, Text) { co_return unsupported(); }
// The slot is never touched; its shared_ptr only holds a reference until the parameters are
// destroyed.
UnsupportedTransport::Listing UnsupportedTransport::list_tables(std::string, Text, Text, Text,
                                                                std::optional<std::vector<std::string>>,
                                                                std::shared_ptr<types::zub::InflightSlot>) {
  co_return unsupported();
}
UnsupportedTransport::Listing UnsupportedTransport::list_columns(std::string, Text, Text, Text, Text) {
  co_return unsupported();
}
UnsupportedTransport::Listing UnsupportedTransport::list_procedures(std::string, Text, Text, Text) {
  co_return unsupported();
}
UnsupportedTransport::Listing UnsupportedTransport::list_functions(std::string, Text, Text, Text) {
  co_return unsupported();
}
UnsupportedTransport::Listing UnsupportedTransport::list_procedure_columns(std::string, Text, Text, Text, Text) {
  co_return unsupported();
}
UnsupportedTransport::Listing UnsupportedTransport::list_primary_keys(std::string, std::string, std::string,
                                                                      std::string) {
  co_return unsupported();
}
UnsupportedTransport::Listing UnsupportedTransport::list_foreign_keys(std::string, Text, Text, Text, std::string,
                                                                      std::string, std::string) {
  co_return unsupported();
}

}  // namespace quillmarsh::testing
