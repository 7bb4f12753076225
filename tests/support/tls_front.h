// A TLS 1.3 server of the tests' own on 127.0.0.1 with the CA-signed leaf of
// TlsMaterial, in process, that sends something after each answer on
// kept-alive connections: a session ticket, a key update, a close_notify
// without closing TCP, a certificate request or a lone user_canceled alert,
// as servers may between two answers; or, as a faulty server might, an
// answer nobody asked for or bytes that are no TLS. A ticket or a
// certificate request may go cut in two records, the second some time after
// the first. It counts the TCP connections it accepted, and the requests
// that came on a connection after something that made it unusable.
//
// As a front it passes every request on to a plain HTTP service (a new
// connection to it per request) and answers with that service's answer; as
// an https:// proxy it takes CONNECT requests and relays the tunnel's bytes
// both ways. After each answer (for a proxy: each piece relayed from the
// tunnel's far end) it sends its message. A proxy cannot tell the end of an
// answer from a piece of the far end's handshake, after which the client
// still has its first request to send: a message of a proxy's that leaves
// the connection unusable goes when the test says the client has nothing
// out (message_idle_tunnels()).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace quillmarsh::testing {

class TlsFront {
 public:
  enum class AfterAnswer {
    Nothing,
    SessionTicket,
    KeyUpdate,           // the server's keys; the client need not answer
    KeyUpdateRequested,  // the client is asked to update its keys too
    CloseNotify,         // TCP stays open until the client closes it
    // The last answer to an execute (a POST to ".../statements") again, on
    // whichever connection answered; TCP stays open and requests on it are
    // still served.
    ExecuteAnswerAgain,
    // The same, but only the first half of its record goes out; the rest
    // follows once the next request has arrived, on any connection.
    ExecuteAnswerAgainSplit,
    NotARecord,  // "HTT", as a server speaking plain HTTP by mistake would
    // A post-handshake CertificateRequest (the client offers post-handshake
    // authentication). The server goes on with or without a certificate;
    // or, Required, ends the connection when the client answers without one.
    CertificateRequest,
    CertificateRequired,
    // A warning-level user_canceled alert with no close_notify after it.
    // The server's records are then out of step with the client's count.
    UserCanceled,
  };

  // How a session ticket or a certificate request goes out (other messages
  // always go whole, and only `with_answer` applies to them): in one
  // record, or cut in two records whose first holds its first
  // `first_bytes` bytes. The second follows once the next request has
  // arrived on any connection, or `rest_after` after the first when that is
  // set, whichever comes first.
  struct Split {
    static constexpr size_t kHalf = SIZE_MAX;  // half of the message
    size_t first_bytes = 0;                    // 0: not cut
    std::optional<std::chrono::milliseconds> rest_after;
    // The message goes as soon as a request's head has arrived, before its
    // body is read (an upload meets it midway), instead of after the answer.
    bool before_body = false;
    // The first record begins with a whole session ticket: it completes one
    // message and holds the first bytes of the next.
    bool ticket_first = false;
    // The answer and the message after it (any message, whole or the first
    // record of a cut one) leave in one TCP segment: the message is on the
    // client's socket when the answer arrives there, before the client has
    // read a byte of it.
    bool with_answer = false;
  };

  // In front of the plain HTTP service at 127.0.0.1:`upstream_port`.
  TlsFront(uint16_t upstream_port, const TlsMaterial& tls, AfterAnswer after);
  TlsFront(uint16_t upstream_port, const TlsMaterial& tls, AfterAnswer after, Split split);
  // An https:// proxy: CONNECT only, to any address.
  static std::unique_ptr<TlsFront> proxy(const TlsMaterial& tls, AfterAnswer after);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // https://127.0.0.1:port + path
  struct Counts {
    size_t accepted = 0;  // TCP connections
    size_t answers = 0;   // answers given
    // Connections on which a message was sent that leaves them unusable
    // (anything but a ticket or a key update), and the requests that came
    // on one after it (through a proxy's tunnel: any data of the client's).
    size_t unusable_connections = 0;
    size_t requests_on_unusable = 0;
    // The bytes of the last message after an answer that were written on
    // the socket as they are (a stray answer's records, bytes that are no
    // TLS, a certificate request, an alert), for a test to see them arrive
    // through a proxy that relays TCP.
    size_t last_raw_message = 0;
  };
  // So far.
  Counts counts() const;
  // Each connection's requests (their first lines) and messages, for a
  // failure's message.
  std::string connections_text() const;
  // True when no request is being answered (as a proxy: nothing of the
  // tunnels' far ends is waiting to be relayed), every answer is followed by
  // its message, and the client's end has received every byte sent (its TCP
  // acknowledged them): a message is there to read before the client's next
  // request.
  bool settled() const;
  // As a proxy whose message leaves a connection unusable, for a client that
  // has read every answer and has no request out: sends the message on each
  // tunnel that relayed something since its last one, and returns the bytes
  // sent once they have gone (0 when none was due). settled() waits for the
  // client's TCP to acknowledge them, which it may hold back for 40 ms: a
  // test sees them arrive sooner on the client's socket.
  size_t message_idle_tunnels();

 private:
  struct Connection;
  TlsFront(const TlsMaterial& tls, AfterAnswer after, Split split, uint16_t upstream_port, bool proxy);
  void accept_loop();
  // Sends the rest of cut messages as their time comes.
  void release_loop();
  void serve(Connection& c);
  void serve_requests(Connection& c);
  void serve_tunnel(Connection& c, const std::string& target);
  // Sends the message after an answer that went out (`answered`), and
  // counts it in any case; false when the connection is done.
  bool after_answer(Connection& c, bool answered);
  struct Message {
    bool sent = false;    // false when the connection is done
    bool spoils = false;  // it leaves the connection unusable
    size_t raw = 0;       // bytes written on the socket as they are
  };
  Message send_message(Connection& c);
  // Sends the message that `make` has OpenSSL write, cut in two records as
  // `split_` says: the first now, the second held back.
  template <typename Make>
  bool send_cut(Connection& c, Make make, size_t& raw);
  // Notes a message sent on `c`; the caller holds mu_.
  void note_message(Connection& c, const Message& m);
  // Sends what every connection held back (the rest of a split stray
  // answer or of a cut message), once a request came.
  void release_held_back();

  const AfterAnswer after_;
  const Split split_;
  const uint16_t upstream_port_;
  const bool proxy_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  Counts counts_;
  size_t messages_ = 0;
  size_t busy_ = 0;
  // Proxy messages asked for and not yet sent, and the bytes of those sent.
  size_t due_ = 0;
  size_t due_bytes_ = 0;
  std::condition_variable due_cv_;
  std::string last_execute_answer_;
  std::condition_variable held_back_cv_;  // a rest with a time to go was held back
  std::thread releaser_;                  // with Split::rest_after only
};

}  // namespace quillmarsh::testing
