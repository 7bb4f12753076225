/*
 * Adapts ResultReaderFactory to the ReaderFactory interface that the transport works with.
 * make_session_reader_factory builds the inner factory and wraps it; create_reader then forwards
 * to it and hands back its reader or error unchanged.
 */
#include "session/session_reader_factory.h"

#include "reader/factory/result_reader_factory.h"

namespace quillmarsh::session {
namespace {

class SessionReaderFactory final : public client::transport::ReaderFactory {
 public:
  explicit SessionReaderFactory(std::shared_ptr<reader::factory::ResultReaderFactory> factory)
      : factory_(std::move(factory)) {}

  boost::asio::awaitable<Result<reader::ResultReaderPtr>> create_reader(
      std::string statement_id, client::transport::ExecuteResponse response) override {
    // The inner factory is held only through factory_ here, so keep this adapter alive until the
    // awaitable completes.
    co_return co_await factory_->create_reader(std::move(statement_id), std::move(response));
  }

 private:
  std::shared_ptr<reader::factory::ResultReaderFactory> factory_;
};

}  // namespace

std::shared_ptr<client::transport::ReaderFactory> make_session_reader_factory(
    const std::shared_ptr<util::runtime::Runtime>& runtime, const config::ResultConfig& result,
    const std::shared_ptr<client::transport::Transport>& transport,
    std::shared_ptr<client::http::QuillmarshHttpClient> http_client) {
  using reader::factory::ResultReaderFactory;
  // `transport` is lent by const reference, while the caller's share of `http_client` is moved on
  // into the inner factory.
  return std::make_shared<SessionReaderFactory>(ResultReaderFactory::create(
      runtime, ResultReaderFactory::settings_from(result), transport, std::move(http_client)));
}

}  // namespace quillmarsh::session
