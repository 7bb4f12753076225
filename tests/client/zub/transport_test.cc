// The REST transport against the local warehouse service: what goes on the
// wire, how answers and failures come back, and that every statement a
// failed run leaves behind is closed.
#include <gtest/gtest.h>

#include <arrow/record_batch.h>

#include "client/http/quillmarsh_http_client.h"
#include "client/zub/zub_rest_transport.h"
#include "reader/result_reader.h"
#include "support/log_capture.h"
#include "support/session/session_fixture.h"
#include "telemetry/model.h"
#include "util/text.h"

namespace quillmarsh::testing {
namespace {

namespace json = boost::json;
using client::transport::ExecuteParams;
using client::transport::ExecuteResponse;
using client::transport::TransportConfig;
using client::zub::ZubRestTransport;

// Each test opens its own session, so it can choose the polling or the builder settings first.
// Assertions compare what the transport returned with the service's log of requests and its
// counters.
class TransportTest : public WarehouseTest {
 protected:
  // A session and its transport.
  void open_fast(std::optional<TransportConfig> poll = std::nullopt) {
    // A second call within a test replaces the earlier session, and zub and sid then belong to the
    // new one.
    session_.emplace(open(builder(poll)));
    zub = std::static_pointer_cast<ZubRestTransport>(session_->inner()->transport());
    sid = session_->session_id();
  }

  // Drives the whole run to its end: the POST, the status polls if the answer was not terminal,
  // and the closing of a statement that failed.
  Result<client::transport::ExecuteResult> execute(const std::string& sql, ExecuteParams params = {}) {
    return run(zub->execute_statement(sid, sql, std::move(params)));
  }

  // Reads from sequence number 0, so entries from earlier steps of the same test are counted as
  // well. Tests that want only the latest steps call ctl->log with a later starting point.
  json::array log(const std::string& kind) const { return ctl->log(0, kind); }

  std::optional<session::Session> session_;
  std::shared_ptr<ZubRestTransport> zub;
  std::string sid;
};

// Serializing a string would put quotes around it, so strings are taken out as they are; other
// values become their JSON text.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// Works only for entries whose logged body is the text of a JSON object, such as execute and
// create_session requests.
json::object request_body(const json::value& entry) {
  return json::parse(std::string(entry.at("body").as_string())).as_object();
}

// The name compares without regard to ASCII case and the value exactly. A header may occur more
// than once; one matching pair is enough.
bool has_header(const json::value& entry, std::string_view name, std::string_view value) {
  for (const auto& h : entry.at("headers").as_array()) {
    const auto& pair = h.as_array();
    if (util::iequals_ascii(std::string(pair.at(0).as_string()), name) && pair.at(1).as_string() == value) return true;
  }
  return false;
}

// Serves only as an object whose presence and ownership can be observed. Should a reader be
// requested after all, the call yields an error and not a null reader.
class NoReaders final : public client::transport::ReaderFactory {
 public:
  boost::asio::awaitable<Result<reader::ResultReaderPtr>> create_reader(std::string, ExecuteResponse) override {
    co_return Error::internal();
  }
};

TEST_F(TransportTest, AddressesAndPrintedForm) {
  auto http = client::http::QuillmarshHttpClient::create({}, {});
  ASSERT_TRUE(http);
  auto t = ZubRestTransport::create("https://h.test//", "wh", TransportConfig{}, *http);
  // Trailing slashes are dropped when the address is built, while the printed form below keeps the
  // host as it was given.
  EXPECT_EQ(t->base_url(), "https://h.test/api/2.0/sql");
  EXPECT_EQ(t->debug_string(),
            "ZubRestTransport { host: \"https://h.test//\", warehouse_id: \"wh\", config: TransportConfig { "
            "poll_timeout: 600s, poll_interval: 500ms, tarnwick_enabled: true }, reader_factory: \"<not set>\" }");
  auto first = std::make_shared<NoReaders>();
  t->set_reader_factory(first);
  t->set_reader_factory(std::make_shared<NoReaders>());
  EXPECT_NE(t->debug_string().find("reader_factory: \"<set>\""), std::string::npos);
  // One reference is held by the test and one by the transport. Had a later call replaced the
  // factory, the count would be 1.
  EXPECT_EQ(first.use_count(), 2);  // the first factory stayed installed
}

TEST_F(TransportTest, SessionsOnTheWire) {
  open_fast();
  const auto created = log("create_session");
  ASSERT_EQ(created.size(), 1u);
  // The whole body is compared, so a session without settings must not send an empty session_confs
  // either.
  EXPECT_EQ(request_body(created[0]), (json::object{{"warehouse_id", "wh-test"}}));

  // A delete the service keeps failing is reported as success, with one WARN.
  ctl->add_fault({{"kind", "delete_session"}, {"status", 500}, {"count", 10}});
  LogCapture capture;
  ASSERT_TRUE(run(zub->delete_session(sid)));
  const auto warns = capture.matching("delete_session failed after HTTP retries");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("session_id"), sid);
  EXPECT_NE(warns[0].field("error"), nullptr);
  // The fault would last for 10 requests, more than the client makes, so no attempt got a good
  // answer and the success reported above does not come from the service.
  EXPECT_EQ(log("delete_session").size(), 3u);  // the first attempt and two retries
}

TEST_F(TransportTest, ExecuteRequestAndImmediateResult) {
  open_fast();
  ExecuteParams p;
  // The query yields ten rows and the limit cuts them to three, which the batch read at the end of
  // this part confirms.
  p.row_limit = 3;
  p.query_tags = {{"team", "data"}};
  auto result = execute("SELECT * FROM range(10) t(i)", p);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status.state, types::zub::StatementState::Succeeded);
  // The request leaves the choice between inline data and links to the service; this field records
  // which one it made.
  EXPECT_EQ(result->result_format, telemetry::ExecutionResultFormat::INLINE_ARROW);
  EXPECT_TRUE(result->result_compressed);
  const auto posted = log("execute");
  ASSERT_EQ(posted.size(), 1u);
  const json::object body = request_body(posted[0]);
  EXPECT_EQ(str(body.at("disposition")), "INLINE_OR_EXTERNAL_LINKS");
  EXPECT_EQ(str(body.at("format")), "ARROW_STREAM");
  EXPECT_EQ(str(body.at("result_compression")), "LZ4_FRAME");
  EXPECT_EQ(str(body.at("session_id")), sid);
  EXPECT_EQ(body.at("row_limit").as_int64(), 3);
  // An ordinary statement must not carry the header that marks metadata statements, checked
  // further down.
  EXPECT_FALSE(has_header(posted[0], "x-quillmarsh-zub-can-run-fully-sync", "true"));
  EXPECT_TRUE(has_header(posted[0], "Content-Type", "application/json"));
  // Answered terminal by the POST: no status read.
  EXPECT_TRUE(log("status").empty());
  auto batch = run(result->reader->next_batch());
  // Two levels are checked: the read did not fail, and it delivered a batch and not an empty
  // pointer.
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->num_rows(), 3);

  // Metadata statements ask to run fully synchronously; inline only when
  // presigned links are off.
  open_fast();
  // The request type is what adds the header; the SQL text plays no part in the choice shown here,
  // since the type is passed explicitly.
  auto meta = run(zub->execute_and_read(sid, "SHOW CATALOGS", {}, client::retry::RequestType::ExecuteMetadataQuery));
  ASSERT_TRUE(meta) << meta.error();
  // The log also holds the execute request of the first session, so the last entry is the one to
  // look at.
  EXPECT_TRUE(has_header(log("execute").back(), "x-quillmarsh-zub-can-run-fully-sync", "true"));
}

// JSON text is UTF-8: a statement or parameter value that is not is refused,
// naming the field, and nothing goes out.
TEST_F(TransportTest, TextThatIsNotUtf8NeverLeaves) {
  open_fast();
  const auto before = log("execute").size();
  // The byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, which the
  // closing quote breaks off.
  auto bad_sql = execute("SELECT 'caf\xE9'");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(bad_sql.error().message, "statement is not valid UTF-8");
  ExecuteParams p;
  p.parameters = {{std::nullopt, 1, "STRING", std::string("caf\xE9")}};
  auto bad_value = execute("SELECT ?", p);
  ASSERT_FALSE(bad_value);
  // The message gives the position in the list, counted from zero: the first parameter is
  // parameters[0], although it is passed with the number 1.
  EXPECT_EQ(bad_value.error().message, "parameters[0].value is not valid UTF-8");
  // Both refusals happen before any request is made, so the count has not moved.
  EXPECT_EQ(log("execute").size(), before);
}

TEST_F(TransportTest, InlineOnlyWhenLinksAreOff) {
  session::SessionBuilder b = builder();
  // Settings belong on the builder before the session is opened, which is why this test does not
  // use open_fast.
  b.session_conf({{"TARNWICK_ENABLED", "false"}, {"spark.conf", "x"}});
  session::Session s = open(std::move(b));
  const auto created = log("create_session");
  // TARNWICK_ENABLED steers the client and is taken out of the settings; only spark.conf travels
  // to the service.
  EXPECT_EQ(request_body(created.back()).at("session_confs"), json::value(json::object{{"spark.conf", "x"}}));
  auto stmt = s.statement();
  stmt->spec().set_sql("SELECT 1");
  ASSERT_TRUE(run(stmt->execute()));
  EXPECT_EQ(str(request_body(log("execute").back()).at("disposition")), "INLINE");
}

TEST_F(TransportTest, PollsUntilTerminalAndPublishesTheIdAtOnce) {
  open_fast();
  ctl->add_script({{"match", "SELECT 42"}, {"running_polls", 3}});
  ExecuteParams p;
  // The slot is shared, so the copy of the parameters handed to execute fills the same slot that
  // is read below.
  p.inflight = std::make_shared<types::zub::InflightSlot>();
  auto result = execute("SELECT 42 AS v", p);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(p.inflight->get(), result->statement_id);
  // The POST's answer is not terminal. Two status reads still find the statement running, and the
  // third meets its end.
  EXPECT_EQ(log("status").size(), 3u);
  EXPECT_EQ(ctl->counter("open_statements"), 1);  // a successful run leaves it open for the caller
}

TEST_F(TransportTest, FailedRunsCloseTheirStatement) {
  TransportConfig no_wait;
  // A zero timeout gives up before the first status read, so the last case ends without waiting.
  // The other cases are answered terminal by the POST and never come to poll.
  no_wait.poll_timeout = std::chrono::nanoseconds(0);
  no_wait.poll_interval = std::chrono::milliseconds(20);
  open_fast(no_wait);
  struct Case {
    const char* name;
    json::object script;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"failed without error",
       {{"final_state", "FAILED"}, {"error", json::object{}}},
       ErrorCode::SqlError,
       "Unknown error"},
      {"failed with SQLSTATE",
       {{"final_state", "FAILED"},
        {"error", json::object{{"error_code", "BAD_REQUEST"}, {"message", "[X] boom SQLSTATE: 22012"}}},
        {"sql_state", "4200"}},
       ErrorCode::SqlError,
       "[X] boom SQLSTATE: 22012"},
      {"cancelled", {{"final_state", "CANCELED"}}, ErrorCode::Cancelled, "Statement was canceled"},
      {"still running at the poll timeout",
       {{"running_polls", 5}},
       ErrorCode::Timeout,
       "Statement execution timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run the same SQL, so a script left from the previous one would match again.
    ctl->clear_scripts();
    json::object script = c.script;
    script["match"] = "SELECT 7";
    ctl->add_script(script);
    // Marks where the log stands, to tell the requests of this case from earlier ones. An empty
    // log has no last entry, hence the 0.
    const int64_t since = ctl->log().empty() ? 0 : ctl->log().back().at("seq").as_int64();
    auto result = execute("SELECT 7");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    // Failures other than the timeout must name the statement; a timeout may come without the id.
    ASSERT_TRUE(result.error().query_id || c.code == ErrorCode::Timeout);
    // Two cases share the SqlError code, so the message tells them apart. The state 22012 is taken
    // from the message text after SQLSTATE:, as the status offers only the four characters 4200.
    if (c.code == ErrorCode::SqlError && c.message != "Unknown error") {
      EXPECT_EQ(result.error().sql_state, "22012");  // the 4-character status SQLSTATE is not used
      EXPECT_EQ(result.error().error_code, "BAD_REQUEST");
    }
    // The statement is closed, and for the timeout before any status read.
    const auto after = ctl->log(since);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(str(after.back().at("kind")), "close");
    for (const auto& e : after) EXPECT_NE(str(e.at("kind")), "status");
    EXPECT_TRUE(no_open_statements());
  }
}

TEST_F(TransportTest, AnswersThatCannotBeReadLeaveNothingOpen) {
  open_fast();
  // A state none of the six: the statement exists, its id is in the answer.
  ctl->add_script({{"match", "SELECT 1"}, {"raw_state", "EXPLODED"}});
  auto unknown = execute("SELECT 1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::DataLoss);
  EXPECT_TRUE(unknown.error().message.starts_with("Failed to parse execute response: ")) << unknown.error().message;
  EXPECT_NE(unknown.error().message.find(" - body: {"), std::string::npos);
  // The id has to be picked out of the answer even though the answer as a whole did not parse,
  // otherwise nothing could be closed.
  EXPECT_TRUE(no_open_statements());

  // A link whose expiration does not read: the conversion fails, the id is
  // known, the statement is closed.
  ctl->clear_scripts();
  ctl->add_script({{"match", "SELECT 2"}, {"disposition", "links"}, {"link_expiration_text", "tomorrow"}});
  auto bad_link = execute("SELECT 2");
  ASSERT_FALSE(bad_link);
  EXPECT_NE(bad_link.error().message.find("Invalid expiration timestamp"), std::string::npos) << bad_link.error();
  EXPECT_TRUE(no_open_statements());

  // An answer without a statement id.
  ctl->clear_scripts();
  ctl->add_script({{"match", "SELECT 3"}, {"omit_statement_id", true}});
  auto no_id = execute("SELECT 3");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().code, ErrorCode::DataLoss);
  EXPECT_NE(no_id.error().message.find("missing field `statement_id`"), std::string::npos) << no_id.error();
  // Without an id there is nothing to poll. The log reaches back to the start of the test, so this
  // also shows that the two failures before did not poll.
  EXPECT_TRUE(log("status").empty());

  // Not JSON at all (a proxy's page, say), before any statement existed.
  ctl->add_fault({{"kind", "execute"},
                  {"status", 200},
                  {"body", "<html>gateway https://x.test/?sig=S</html>"},
                  {"content_type", "text/html"}});
  auto html = execute("SELECT 4");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().code, ErrorCode::DataLoss);
  // The status was 200, so it is the body that fails. The message quotes it, with the query string
  // cut from the link and the text around it kept.
  EXPECT_NE(html.error().message.find("body: <html>gateway https://x.test/</html>"), std::string::npos) << html.error();
}

TEST_F(TransportTest, HttpFailuresPassThroughUnchanged) {
  open_fast();
  // Busy answers are retried with their Retry-After; the run then succeeds.
  ctl->add_fault({{"kind", "execute"}, {"status", 503}, {"retry_after", 0}, {"count", 1}});
  ctl->add_fault({{"kind", "execute"}, {"status", 429}, {"retry_after", 0}, {"count", 1}});
  auto busy = execute("SELECT 1");
  ASSERT_TRUE(busy);
  // Three posts: one answered 503, one answered 429, and the one that ran.
  EXPECT_EQ(log("execute").size(), 3u);
  // Closed here so that the check for open statements at the end speaks only for SELECT 9.
  ASSERT_TRUE(run(zub->close_statement(busy->statement_id)));

  ctl->add_fault({{"kind", "execute"},
                  {"status", 400},
                  {"error_code", "INVALID_PARAMETER_VALUE"},
                  {"message", "bad value SQLSTATE: 22023"},
                  {"sql_state", "22023"}});
  auto bad = execute("SELECT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidArgument);
  // The error keeps the SQLSTATE and the HTTP status of the answer, next to the code chosen for
  // it.
  EXPECT_EQ(bad.error().sql_state, "22023");
  EXPECT_EQ(bad.error().http_status, 400);

  // A failing status read ends the wait and closes the statement.
  ctl->add_script({{"match", "SELECT 9"}, {"running_polls", 2}});
  ctl->add_fault({{"kind", "status"}, {"status", 500}, {"count", 10}});
  // The status fault outlasts the client's retries, so the wait cannot recover. The statement
  // itself never failed; the error is that of the read.
  auto broken = execute("SELECT 9");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().http_status, 500);
  EXPECT_TRUE(no_open_statements());
}

// The service may have run a statement whose answer never arrived. Whether
// the kept-alive connection broke before the service read the request,
// before it ran it or after it ran it, the statement went out once and the
// caller hears of the lost connection.
TEST_F(TransportTest, AStatementGoesOutOncePerRun) {
  open_fast();
  ctl->sql("CREATE OR REPLACE TABLE t_once (i INTEGER)");
  struct Case {
    const char* phase;
    int64_t rows;
  };
  for (const Case c : {Case{"arrival", 0}, Case{"before", 0}, Case{"after", 1}}) {
    SCOPED_TRACE(c.phase);
    // Emptied for each case, so that the row count at the end tells of this run alone.
    ctl->sql("DELETE FROM t_once");
    // Opening the session has already been logged, so there is a last entry to read.
    const int64_t since = ctl->log().back().at("seq").as_int64();
    // A read first leaves a kept-alive connection for the execute.
    EXPECT_FALSE(run(zub->statement_status("warm-up")));
    ctl->add_fault({{"kind", "execute"}, {"phase", c.phase}, {"action", "reset"}});
    auto inserted = execute("INSERT INTO t_once VALUES (1)");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().code, ErrorCode::NetworkError);
    EXPECT_EQ(inserted.error().message,
              "HTTP request failed after 1 attempts: connection lost before an answer; the request is not sent again, "
              "as the server may have received it");
    // Repeating it could run the statement twice: not retryable.
    EXPECT_FALSE(inserted.error().retryable);
    // A lost connection and an oversized answer are both a NetworkError; this is how callers tell
    // them apart.
    EXPECT_FALSE(client::http::is_body_over_limit(inserted.error()));
    const auto posts = ctl->log(since, "execute");
    ASSERT_EQ(posts.size(), 1u);
    // The same client port on the status read and on the execute shows that both used one
    // connection. On a fresh connection the test would miss the kept-alive case it is about.
    EXPECT_EQ(posts[0].at("client_port"), ctl->log(since, "status").back().at("client_port"));
    // Asks the warehouse directly, past the transport: one row only if the reset came after the
    // statement had run. The client cannot see this difference.
    EXPECT_EQ(ctl->sql("SELECT count(*) FROM t_once").at("rows").at(0).at(0).to_number<int64_t>(), c.rows);
  }
}

// A statement the service accepted may have run, whatever ended the wait
// for it afterwards: polls that kept failing, the poll timeout. Neither
// invites running it again.
TEST_F(TransportTest, AnAcceptedStatementIsNotRetryableWhateverEndsTheWait) {
  TransportConfig quick;
  // Long enough for the failing polls of the first two cases to end the wait first, and far
  // shorter than the 60000 ms the statement of the third case runs.
  quick.poll_timeout = std::chrono::milliseconds(200);
  quick.poll_interval = std::chrono::milliseconds(10);
  open_fast(quick);
  struct Case {
    const char* name;
    json::object fault;  // on the status polls; empty: none
    json::object script;
    ErrorCode code;
  };
  // Each fault lasts for 20 requests, more than the retries use up, so a poll that fails once does
  // not recover.
  const std::vector<Case> cases = {
      {"polls answer 503",
       {{"kind", "status"}, {"status", 503}, {"count", 20}},
       {{"running_polls", 2}},
       ErrorCode::Unavailable},
      {"a poll's connection is reset",
       {{"kind", "status"}, {"action", "reset"}, {"count", 20}},
       {{"running_polls", 2}},
       ErrorCode::NetworkError},
      {"the poll timeout", {}, {{"running_ms", 60000}}, ErrorCode::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left part of its fault unused, which would hit the polls of this
    // one.
    ctl->clear_faults();
    json::object script = c.script;
    // Scripts are not cleared between cases. The case name, placed in a comment inside the SQL,
    // lets each script match only its own statement.
    script["match"] = std::string("accepted run: ") + c.name;
    ctl->add_script(script);
    if (!c.fault.empty()) ctl->add_fault(c.fault);
    auto r = execute(std::string("SELECT 1 /* accepted run: ") + c.name + " */");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error();
    EXPECT_FALSE(r.error().retryable) << r.error();
  }
  ctl->clear_faults();
}

// Answers cut short after their head are read again when the request only
// reads: a status poll and an inline chunk fetch recover.
TEST_F(TransportTest, ReadsCutShortAreReadAgain) {
  open_fast();
  ctl->add_script({{"match", "SELECT 11"}, {"running_polls", 1}});
  ctl->add_fault({{"kind", "status"}, {"action", "close_mid_body"}, {"status", 200}});
  auto polled = execute("SELECT 11 AS v");
  ASSERT_TRUE(polled) << polled.error();
  const auto statuses = log("status");
  // One read cut short and one that brought the finished state: the repeat happened within a
  // single execute call.
  ASSERT_EQ(statuses.size(), 2u);
  // Proves that the first read met the fault; without this, two ordinary polls would look the
  // same.
  EXPECT_TRUE(statuses[0].as_object().contains("fault"));

  ctl->add_script({{"match", "FROM range(50)"}, {"disposition", "inline_chunks"}, {"chunk_count", 3}});
  auto posted = run(zub->submit_statement(sid, "SELECT * FROM range(50) t(j)", {}));
  ASSERT_TRUE(posted) << posted.error();
  // Chunks are fetched only after the statement has succeeded. The predicate ignores the service
  // state it is handed and asks through the transport.
  ASSERT_TRUE(ctl->wait_for([&](const json::object&) {
    auto st = run(zub->statement_status(posted->statement_id));
    return st && st->status.state == types::zub::StatementState::Succeeded;
  }));
  ctl->add_fault({{"kind", "chunks"}, {"action", "close_mid_body"}, {"status", 200}});
  // Fifty rows in three chunks make 17, 17 and 16, so chunk 1 starts at row 17.
  auto chunk = run(zub->get_inline_chunk(posted->statement_id, 1, 17));
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(chunk->chunk_index, 1);
  EXPECT_FALSE(chunk->attachment.empty());
  // The fetch that was cut short and its repeat.
  EXPECT_EQ(log("chunks").size(), 2u);
}

// An answer without end is refused at the session's ceiling, and the read
// that met it is not made again.
TEST_F(TransportTest, AnswersStopAtTheSessionsCeiling) {
  session::HttpConfig http;
  http.retry_min_wait = std::chrono::milliseconds(10);
  http.retry_max_wait = std::chrono::milliseconds(20);
  // Retries are left available on purpose: the single attempt reported below then shows that this
  // error is not retried, not that no retry was allowed.
  http.max_retries = 2;
  // This is 1048576 bytes, the number the error message has to name.
  http.max_response_bytes = 1 << 20;
  session::SessionBuilder b = builder();
  b.http(http);
  // Built by hand because open_fast takes only the polling settings; zub and sid must then be set
  // to match the new session.
  session_.emplace(open(std::move(b)));
  zub = std::static_pointer_cast<ZubRestTransport>(session_->inner()->transport());
  sid = session_->session_id();

  ctl->add_script({{"match", "SELECT 12"}, {"running_polls", 1}});
  ctl->add_fault({{"kind", "status"}, {"action", "flood"}, {"limit_bytes", 256 << 20}});
  auto flooded = execute("SELECT 12 AS v");
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().code, ErrorCode::NetworkError);
  EXPECT_EQ(flooded.error().message,
            "HTTP request failed after 1 attempts: response body exceeds the limit of 1048576 bytes");
  // Marked as such (a presigned download is not tried again for it). The
  // statement was accepted before the poll met the ceiling: not retryable.
  EXPECT_TRUE(client::http::is_body_over_limit(flooded.error()));
  EXPECT_FALSE(flooded.error().retryable);
  // The service may note the bytes it sent only after the client has given up, so the test waits
  // for that field.
  ASSERT_TRUE(
      ctl->wait_for([&](const json::object&) { return log("status").at(0).as_object().contains("flood_bytes"); }));
  const auto statuses = log("status");
  EXPECT_EQ(statuses.size(), 1u);
  // Socket buffers can take in more than the client reads, hence the allowance of 32 MiB. The
  // bound of 33 MiB is still far below the 256 MiB the flood could reach, so the client did stop
  // reading.
  EXPECT_LT(statuses[0].at("flood_bytes").to_number<int64_t>(), (1 << 20) + (32 << 20));
  EXPECT_TRUE(no_open_statements());
}

TEST_F(TransportTest, SubmitDirectAndFetch) {
  open_fast();
  ctl->add_script({{"match", "SELECT 5"}, {"running_polls", 2}});
  ExecuteParams p;
  p.wait_timeout = "30s";
  p.inflight = std::make_shared<types::zub::InflightSlot>();
  auto submitted = run(zub->submit_statement(sid, "SELECT 5", p));
  ASSERT_TRUE(submitted) << submitted.error();
  EXPECT_EQ(submitted->status.state, types::zub::StatementState::Running);
  const json::object body = request_body(log("execute").back());
  // Submitting does not wait: the caller's 30s is replaced by 0s, and CONTINUE lets the statement
  // run on once that has passed.
  EXPECT_EQ(str(body.at("wait_timeout")), "0s");
  EXPECT_EQ(str(body.at("on_wait_timeout")), "CONTINUE");
  EXPECT_FALSE(p.inflight->get());  // submit publishes nothing

  // There are three outcomes: an error, success with nothing inside while the statement runs, and
  // success with the result.
  auto running = run(zub->fetch_completed_result(submitted->statement_id));
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(*running);  // counts as the statement's one RUNNING observation
  auto done = run(zub->fetch_completed_result(submitted->statement_id));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->statement_id, submitted->statement_id);

  ctl->add_script({{"match", "SELECT 6"}, {"pending_polls", 1}});
  auto direct = run(zub->execute_statement_direct(sid, "SELECT 6", p));
  ASSERT_TRUE(direct);
  // The direct call does not wait for the end either. An unfinished statement comes back as the
  // plain response, and polling is left to the caller.
  ASSERT_TRUE(std::holds_alternative<ExecuteResponse>(*direct));
  EXPECT_EQ(std::get<ExecuteResponse>(*direct).status.state, types::zub::StatementState::Pending);
  // The slot was still empty after the submit, so this id can only come from the direct call.
  EXPECT_EQ(p.inflight->get(), std::get<ExecuteResponse>(*direct).statement_id);
  // Unfinished is not failed: neither statement is closed behind the caller's back.
  EXPECT_EQ(log("close").size(), 0u);
}

TEST_F(TransportTest, HostileIdsStayInTheirPathSegment) {
  open_fast();
  ASSERT_TRUE(execute("SELECT 1"));
  const int64_t sessions_before = ctl->counter("sessions_deleted");
  // Put into the path as they are, these ids would climb out of their segment, add another or
  // start a query or fragment. In %2e%2e the percent sign itself must be encoded, or the service
  // would decode the id to two dots.
  for (const std::string& id :
       std::vector<std::string>{"../sessions/" + sid, "a/b", "x?warehouse_id=1", "x#y", "..", ".", "a b", "%2e%2e"}) {
    SCOPED_TRACE(id);
    const int64_t since = ctl->log().back().at("seq").as_int64();
    auto status = run(zub->statement_status(id));
    ASSERT_FALSE(status);
    // Not found on its own proves little, as a wrong address could answer the same; the log
    // entries below show where the requests went.
    EXPECT_EQ(status.error().code, ErrorCode::NotFound);
    ASSERT_FALSE(run(zub->close_statement(id)));
    ASSERT_FALSE(run(zub->cancel_statement(id)));
    for (const auto& e : ctl->log(since)) {
      // Every request reached a statement endpoint, and asked for this id.
      EXPECT_TRUE(e.at("path").as_string().starts_with("/api/2.0/sql/statements/")) << e.at("path");
      // The id the service decoded equals the one passed in, so encoding changed nothing and was
      // applied just once.
      EXPECT_EQ(str(e.at("statement_id")), id) << e.at("path");
    }
  }
  // The first id in the list points at this very session. If its dots were resolved, closing the
  // statement could delete the session and move this counter.
  EXPECT_EQ(ctl->counter("sessions_deleted"), sessions_before);
  ASSERT_TRUE(run(zub->delete_session("../statements")));  // reported as success, touches nothing else
  EXPECT_EQ(str(log("delete_session").back().at("session_id")), "../statements");
}

TEST_F(TransportTest, CloseAndCancel) {
  open_fast();
  auto result = execute("SELECT 1");
  ASSERT_TRUE(result);
  ASSERT_TRUE(run(zub->cancel_statement(result->statement_id)));  // finished: the service leaves it alone
  ASSERT_TRUE(run(zub->close_statement(result->statement_id)));
  EXPECT_TRUE(no_open_statements());
  // A second close: 404, logged and returned.
  LogCapture capture;
  auto again = run(zub->close_statement("no-such-statement"));
  ASSERT_FALSE(again);
  // Unlike delete_session, which logs the failure and reports success, closing hands the error on
  // to the caller.
  EXPECT_EQ(again.error().code, ErrorCode::NotFound);
  EXPECT_EQ(capture.matching("close_statement failed after HTTP retries").size(), 1u);
}

TEST_F(TransportTest, StatusFillsTheAffectedRowCount) {
  open_fast();
  ctl->sql("CREATE OR REPLACE TABLE t_enrich (i INTEGER)");
  ctl->add_script({{"match", "INSERT INTO t_enrich"}, {"running_polls", 1}});
  ExecuteParams p;
  auto submitted = run(zub->submit_statement(sid, "INSERT INTO t_enrich VALUES (1), (2), (3)", p));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->statement_id;
  // This read may still find the insert running; only the next one is expected to see the end.
  auto first = run(zub->statement_status(id));
  ASSERT_TRUE(first);
  auto status = run(zub->statement_status(id));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status.state, types::zub::StatementState::Succeeded);
  // Three rows were inserted, and the script sets no count of its own, so the number belongs to
  // the statement itself.
  EXPECT_EQ(status->status.num_modified_rows, 3);
  // The caller's response still reads.
  auto reader = run(zub->fetch_completed_result(id));
  ASSERT_TRUE(reader && *reader);
  auto batch = run((*reader)->reader->next_batch());
  ASSERT_TRUE(batch && *batch);
  // The insert's own result is a single row, not the three it wrote, and it can still be read
  // after the status calls.
  EXPECT_EQ((*batch)->num_rows(), 1);

  // A count the service gives is kept as it is.
  ctl->add_script({{"match", "SELECT 11"}, {"num_modified_rows", 17}});
  auto given = execute("SELECT 11");
  ASSERT_TRUE(given);
  // SELECT 11 would not yield 17 by itself, so the number must be the one in the service's status.
  EXPECT_EQ(given->status.num_modified_rows, 17);
}

TEST_F(TransportTest, ResultChunks) {
  open_fast();
  ctl->add_script({{"match", "FROM range(600)"}, {"disposition", "links"}, {"chunk_count", 6}, {"page_size", 2}});
  auto posted = run(zub->submit_statement(sid, "SELECT * FROM range(600) t(i)", {}));
  ASSERT_TRUE(posted);
  ASSERT_TRUE(ctl->wait_for([&](const json::object&) {
    auto s = run(zub->statement_status(posted->statement_id));
    return s && s->status.state == types::zub::StatementState::Succeeded;
  }));
  const std::string id = posted->statement_id;
  auto page = run(zub->get_result_chunks(id, 2, 0));
  ASSERT_TRUE(page) << page.error();
  // Six chunks of 100 rows, two to a page: this page holds chunks 2 and 3, so the next one begins
  // at chunk 4 and row 400.
  ASSERT_EQ(page->links.size(), 2u);
  EXPECT_EQ(page->links[0].chunk_index, 2);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_chunk_index, 4);  // from the last link
  EXPECT_EQ(page->next_row_offset, page->links[1].row_offset + page->links[1].row_count);
  // Made only for its query string, checked below; row 1 is not where chunk 4 begins.
  ASSERT_TRUE(run(zub->get_result_chunks(id, 4, 1)));
  auto last = run(zub->get_result_chunks(id, 4, 400));
  ASSERT_TRUE(last);
  // Chunks 4 and 5 are the last two, so neither a further page nor a next row is announced.
  EXPECT_FALSE(last->has_more);
  EXPECT_FALSE(last->next_row_offset);
  const auto pages = log("chunks");
  EXPECT_EQ(str(pages[0].at("query")), "");  // row offset 0 is not sent
  EXPECT_EQ(str(pages[1].at("query")), "row_offset=1");

  // Inline chunks: the row offset always goes out, a negative one as 0.
  ctl->add_script({{"match", "FROM range(50)"},
                   {"disposition", "inline_chunks"},
                   {"chunk_count", 3},
                   {"inline_chunks", json::object{{"2", json::object{{"attachment", false}}},
                                                  {"1", json::object{{"row_count", false}}}}}});
  auto posted2 = run(zub->submit_statement(sid, "SELECT * FROM range(50) t(j)", {}));
  ASSERT_TRUE(posted2);
  ASSERT_TRUE(ctl->wait_for([&](const json::object&) {
    auto s = run(zub->statement_status(posted2->statement_id));
    return s && s->status.state == types::zub::StatementState::Succeeded;
  }));
  // Chunk 0 is the one the script leaves whole, so it shows both the good answer and the clamped
  // offset.
  auto chunk0 = run(zub->get_inline_chunk(posted2->statement_id, 0, -5));
  ASSERT_TRUE(chunk0) << chunk0.error();
  EXPECT_EQ(chunk0->chunk_index, 0);
  EXPECT_EQ(chunk0->next_chunk_index, 1);
  EXPECT_FALSE(chunk0->attachment.empty());
  EXPECT_EQ(str(log("chunks").back().at("query")), "row_offset=0");
  // The script strips the row count from chunk 1. Data without a count is refused, not taken for
  // zero rows.
  auto no_count = run(zub->get_inline_chunk(posted2->statement_id, 1, 17));
  ASSERT_FALSE(no_count);
  EXPECT_EQ(no_count.error().code, ErrorCode::DataLoss);
  EXPECT_TRUE(no_count.error().message.starts_with("Inline chunk 1 response carries `attachment` but no `row_count`"));
  // Chunk 2 begins at row 34, after two chunks of 17. Here the data itself is missing, which gives
  // a message of its own.
  auto no_attachment = run(zub->get_inline_chunk(posted2->statement_id, 2, 34));
  ASSERT_FALSE(no_attachment);
  EXPECT_TRUE(no_attachment.error().message.starts_with("Inline chunk 2 response missing `attachment` field"));
}

}  // namespace
}  // namespace quillmarsh::testing
