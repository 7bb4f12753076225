// A session transport that supports nothing: every operation answers
// Internal. Test transports derive from it and override what they serve.
#pragma once

#include <string>

#include "client/transport/transport.h"

namespace quillmarsh::testing {

// Methods that return Async can carry an error, and their bodies are in the .cc file. The three
// inline ones return plain values, so they answer with a fixed name or an empty value instead.
// Every override is marked as such, so a signature changed in Transport stops compiling here
// instead of silently becoming an unrelated overload.
class UnsupportedTransport : public client::transport::Transport {
 public:
  // Derived transports report this same name unless they override it.
  std::string debug_string() const override { return "UnsupportedTransport"; }
  Async<std::string> create_session(std::optional<std::string>, std::optional<std::string>,
                                    std::map<std::string, std::string>) override;
  Async<void> delete_session(std::string) override;
  Async<client::transport::ExecuteResult> execute_statement(std::string, std::string,
                                                            client::transport::ExecuteParams) override;
  Async<client::transport::DirectExecuteOutcome> execute_statement_direct(std::string, std::string,
                                                                          client::transport::ExecuteParams) override;
  Async<client::transport::ExecuteResponse> submit_statement(std::string, std::string,
                                                             client::transport::ExecuteParams) override;
  Async<std::optional<client::transport::ExecuteResult>> fetch_completed_result(std::string) override;
  Async<client::transport::ExecuteResponse> statement_status(std::string) override;
  Async<client::transport::ChunkLinkFetchResult> get_result_chunks(std::string, int64_t, int64_t) override;
  Async<client::transport::InlineChunk> get_inline_chunk(std::string, int64_t, int64_t) override;
  // The result is a value-initialized TransportConfig, so a test that depends on particular
  // polling settings has to override this.
  client::transport::TransportConfig poll_config() const override { return {}; }
  Async<void> cancel_statement(std::string) override;
  Async<void> close_statement(std::string) override;

  using Listing = Async<client::transport::ExecuteResult>;
  using Text = std::optional<std::string>;
  // The two aliases above are public members, so a derived transport can use them when it
  // overrides a listing.
  Listing list_catalogs(std::string) override;
  Listing list_schemas(std::string, Text, Text) override;
  Listing list_tables(std::string, Text, Text, Text, std::optional<std::vector<std::string>>,
                      std::shared_ptr<types::zub::InflightSlot>) override;
  Listing list_columns(std::string, Text, Text, Text, Text) override;
  Listing list_procedures(std::string, Text, Text, Text) override;
  Listing list_functions(std::string, Text, Text, Text) override;
  Listing list_procedure_columns(std::string, Text, Text, Text, Text) override;
  Listing list_primary_keys(std::string, std::string, std::string, std::string) override;
  Listing list_foreign_keys(std::string, Text, Text, Text, std::string, std::string, std::string) override;
  // This succeeds with an empty list, unlike the listings above, which fail; a caller can't tell
  // it from a transport that has no table types.
  std::vector<std::string> list_table_types() const override { return {}; }
};

}  // namespace quillmarsh::testing
