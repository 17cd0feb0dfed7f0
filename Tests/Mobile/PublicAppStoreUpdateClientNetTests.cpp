/*
 * Runs the store lookup against a small server on the loopback interface, over real sockets and
 * real TLS. LookupFixture serves on its own thread, notes what it was asked and sends one prepared
 * answer; the test class supplies a certificate authority, options that point the client at it,
 * and a fetch that waits for the completion. Results have to be read in layers: whether a
 * completion came, whether it is an error, and whether it holds an update. Many tests also compare
 * the recorded requests, to show what reached the server.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeloMacCore/Mobile/PublicAppStoreUpdateClient.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TestIoThread.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using Kind = PublicAppStoreUpdateClient::Error::Kind;
using Result = PublicAppStoreUpdateClient::Result;

// A lookup service on 127.0.0.1 that answers every request with one canned HTTP answer, over TLS
// with a certificate from the test authority, or in the clear.
class LookupFixture {
 public:
  // `readFirst` false answers as soon as a client connects, without waiting for its request.
  LookupFixture(const testing::TestIdentity* identity, std::string answer, bool readFirst = true)
      : answer_(std::move(answer)), readFirst_(readFirst), tls_(asio::ssl::context::tls_server) {
    // Without an identity the server speaks plain HTTP, and the TLS context stays unused.
    if (identity != nullptr) {
      tls_.use_certificate_chain(asio::buffer(identity->chainPEM));
      tls_.use_private_key(asio::buffer(identity->privateKeyPEM), asio::ssl::context::pem);
    }
    testing::listenOnLoopback(acceptor_);
    // Read once before the thread starts, so that port() never touches the acceptor while the
    // thread is using it.
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the members it reads are ready. Whether to use TLS is captured as a
    // value, so the thread does not keep the caller's pointer.
    thread_ = std::thread([this, secure = identity != nullptr] { serve(secure); });
  }

  ~LookupFixture() {
    // Set before the connect below. In the other order the loop could take the wake-up for a
    // client and then block, either on its request or in the next accept, and the join would never
    // return.
    stopping_ = true;
    // Wakes the blocking accept; the loop sees the flag and ends.
    asio::io_context wake;
    asio::ip::tcp::socket socket(wake);
    asio::error_code ignored;
    socket.connect({asio::ip::address_v4::loopback(), port_}, ignored);
    thread_.join();
  }

  unsigned short port() const { return port_; }
  // Returns a copy made under the lock, since the serving thread may be adding a request at the
  // same time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time until it is told to stop. The socket belongs to a single turn
  // of the loop, so it closes when the turn ends, which also marks the end of an answer sent
  // without a length.
  void serve(bool secure) {
    while (true) {
      asio::ip::tcp::socket socket(io_);
      asio::error_code error;
      acceptor_.accept(socket, error);
      if (stopping_ || error) return;
      if (secure) {
        asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls_);
        stream.handshake(asio::ssl::stream_base::server, error);
        // A client that rejects the certificate breaks off the handshake, so nothing is recorded
        // for it.
        if (!error) exchange(stream);
        stream.shutdown(error);
      } else {
        exchange(socket);
      }
    }
  }

  template <typename Stream>
  void exchange(Stream& stream) {
    std::string request;
    asio::error_code error;
    // Reads up to the blank line that ends the headers. With readFirst_ false nothing is read, and
    // an empty string is recorded below, which still counts the connection.
    if (readFirst_) asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", error);
    if (error) return;
    {
      // Recorded before the answer is written, so a test that has received its result will find
      // the request in the list.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    asio::write(stream, asio::buffer(answer_), error);
  }

  std::string answer_;
  bool readFirst_;
  asio::io_context io_;
  asio::ssl::context tls_;
  // Built from io_, which therefore has to be declared before it.
  asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  // Written by the destructor's thread and read by the serving thread.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A lookup answer with one entry. fetch() below passes "2.0", so "2.1" here stands for a newer
// version and "2.0" for the same one.
std::string body(const std::string& version, const std::string& bundle = "ai.zentiq.velmora.ios") {
  return R"({"resultCount":1,"results":[{"trackId":4471209983,"bundleId":")" + bundle + R"(","version":")" + version +
         R"(","minimumOsVersion":"16.0"}]})";
}

// Without a length, the end of the content is shown by the connection closing, as the Connection
// header announces. Extra headers are inserted as they are, so they must bring their own line
// ends.
std::string httpAnswer(const std::string& statusLine, const std::string& content, bool withLength = true,
                       const std::string& extraHeaders = "") {
  std::string answer = "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                       extraHeaders;
  if (withLength) answer += "Content-Length: " + std::to_string(content.size()) + "\r\n";
  return answer + "\r\n" + content;
}

// Pads a well-formed answer with trailing white space to exactly `size` bytes.
std::string padded(const std::string& content, std::size_t size) {
  // The size must not be below the content's length: the unsigned difference would wrap to a huge
  // number and the string could not be built. White space after the JSON keeps it valid, so
  // padding changes the size and nothing else.
  return content + std::string(size - content.size(), ' ');
}

class PublicAppStoreUpdateClientNetTest : public ::testing::Test {
 protected:
  PublicAppStoreUpdateClientNetTest() {
    caFile = temp / "ca.pem";
    authority.writeCertificatePEM(caFile);
    server = authority.issue({"localhost"}, {"127.0.0.1"});
  }

  PublicAppStoreUpdateClient::Options options(const std::string& url) const {
    PublicAppStoreUpdateClient::Options options;
    options.lookupURL = url;
    options.caFile = caFile.string();
    return options;
  }

  // Also checks that the completion runs on the queue it was given.
  std::optional<Result> fetch(const PublicAppStoreUpdateClient::Options& options, const std::string& country = "kor") {
    testing::Waiter<Result> waiter;
    // The handle is kept until the wait is over, because dropping it ends the lookup without a
    // completion.
    auto lookup = PublicAppStoreUpdateClient::fetch(country, "2.0", "17.2", options, queue,
                                      [promise = waiter.promise, queue = queue](Result result) {
                                        EXPECT_TRUE(queue.isCurrent());
                                        promise->set_value(std::move(result));
                                      });
    // Empty when no completion arrived in time, which callers check before looking at the result
    // itself.
    return waiter.get();
  }

  static std::string url(unsigned short port, const std::string& scheme = "https") {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/lookup";
  }

  test::TempDirectory temp;
  std::filesystem::path caFile;
  testing::TestCertificateAuthority authority;
  testing::TestIdentity server;
  DispatchQueue queue{"updatecheck.tests"};
};

TEST_F(PublicAppStoreUpdateClientNetTest, NewerVersionGivesAnUpdateFromOneWellFormedRequest) {
  LookupFixture fixture(&server, httpAnswer("200 OK", body("2.1")));
  auto result = fetch(options(url(fixture.port())));
  ASSERT_TRUE(result) << "no completion";
  ASSERT_TRUE(*result) << result->error().detail;
  EXPECT_EQ(**result, AppStoreUpdate("2.1", "KR"));

  auto requests = fixture.requests();
  // Checked before the first element is read; it also shows that one lookup sends one request.
  ASSERT_EQ(requests.size(), 1u);
  // The country was given as "kor" and must be sent as KR.
  EXPECT_TRUE(requests[0].starts_with("GET /lookup?id=4471209983&country=KR HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept: application/json\r\n"), std::string::npos) << requests[0];
}

TEST_F(PublicAppStoreUpdateClientNetTest, UnusableAnswersGiveNoUpdate) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // The 404 and 500 answers carry a body that would give an update under status 200, so the status
  // has to decide. Of the two oversized answers, one announces its length in a header, while the
  // other shows its size only as bytes arrive.
  const Case cases[] = {
      {"same version", httpAnswer("200 OK", body("2.0"))},
      {"404", httpAnswer("404 Not Found", body("2.1"))},
      {"500", httpAnswer("500 Internal Server Error", body("2.1"))},
      {"redirect to another host",
       httpAnswer("302 Found", "", true, "Location: https://localhost:1/lookup?id=4471209983&country=KR\r\n")},
      {"redirect to plain http on the same host",
       httpAnswer("301 Moved Permanently", "", true, "Location: http://127.0.0.1:1/lookup\r\n")},
      {"one byte over the limit, with its length",
       httpAnswer("200 OK", padded(body("2.1"), PublicAppStoreUpdateClient::maxAnswerSize + 1))},
      {"one byte over the limit, without a length",
       httpAnswer("200 OK", padded(body("2.1"), PublicAppStoreUpdateClient::maxAnswerSize + 1), false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookupFixture fixture(&server, c.answer);
    auto result = fetch(options(url(fixture.port())));
    ASSERT_TRUE(result) << "no completion";
    ASSERT_TRUE(*result) << result->error().detail;
    // These answers count as a finished lookup with no update, not as an error.
    EXPECT_EQ(**result, std::nullopt);
    // One request means that the client neither tried again nor came back to this server after a
    // redirect.
    EXPECT_EQ(fixture.requests().size(), 1u);
  }
}

// The counterpart of the rows that are one byte over: the limit itself is still accepted, here
// without an announced length.
TEST_F(PublicAppStoreUpdateClientNetTest, AnswerOfExactlyTheLimitIsRead) {
  LookupFixture fixture(&server, httpAnswer("200 OK", padded(body("2.1"), PublicAppStoreUpdateClient::maxAnswerSize), false));
  auto result = fetch(options(url(fixture.port())));
  ASSERT_TRUE(result) << "no completion";
  ASSERT_TRUE(*result) << result->error().detail;
  EXPECT_EQ(**result, AppStoreUpdate("2.1", "KR"));
}

TEST_F(PublicAppStoreUpdateClientNetTest, MalformedEntryIsADecodingError) {
  // The entry has the usual trackId but lacks the bundleId that body() writes. Unlike an unusable
  // status, this is reported as an error.
  LookupFixture fixture(&server, httpAnswer("200 OK", R"({"results":[{"trackId":4471209983,"version":"2.1"}]})"));
  auto result = fetch(options(url(fixture.port())));
  ASSERT_TRUE(result) << "no completion";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, Kind::decoding);
}

TEST_F(PublicAppStoreUpdateClientNetTest, PlainHTTPLookupIsNeverAsked) {
  // The server would answer plain HTTP with a newer version, so having no update and no recorded
  // request shows that the scheme stopped the lookup.
  LookupFixture fixture(nullptr, httpAnswer("200 OK", body("2.1")));
  auto result = fetch(options(url(fixture.port(), "http")));
  ASSERT_TRUE(result) << "no completion";
  ASSERT_TRUE(*result) << result->error().detail;
  EXPECT_EQ(**result, std::nullopt);
  EXPECT_TRUE(fixture.requests().empty());
}

TEST_F(PublicAppStoreUpdateClientNetTest, UnknownCountryMakesNoRequest) {
  LookupFixture fixture(&server, httpAnswer("200 OK", body("2.1")));
  // With "kor" the same server would give an update, so the country alone makes the difference.
  auto result = fetch(options(url(fixture.port())), "Narnia");
  ASSERT_TRUE(result) << "no completion";
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, std::nullopt);
  EXPECT_TRUE(fixture.requests().empty());
}

TEST_F(PublicAppStoreUpdateClientNetTest, TransportFailuresAreErrors) {
  // A server the test authority did not certify, and a plain server behind an https address.
  testing::TestCertificateAuthority stranger("Stranger Root");
  // Issued for the same names as the usual certificate, so the unknown issuer is the one thing
  // wrong with it.
  auto strangerIdentity = stranger.issue({"localhost"}, {"127.0.0.1"});
  LookupFixture untrusted(&strangerIdentity, httpAnswer("200 OK", body("2.1")));
  // Answers without reading, because the client opens with a TLS handshake that need not contain
  // the blank line exchange() waits for; both sides could then wait for each other.
  LookupFixture plain(nullptr, httpAnswer("200 OK", body("2.1")), false);
  for (unsigned short port : {untrusted.port(), plain.port()}) {
    SCOPED_TRACE(port);
    auto result = fetch(options(url(port)));
    ASSERT_TRUE(result) << "no completion";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, Kind::transport);
  }
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_EQ(plain.requests().size(), 1u);  // the connection, answered in the clear
}

TEST_F(PublicAppStoreUpdateClientNetTest, DroppedLookupEndsItsTransferAndNeverCompletes) {
  // A server that takes the connection and never answers: only the cancel ends the transfer.
  asio::io_context io;
  // Nothing calls accept on it. The system still completes the TCP connection for a listening
  // socket, so the client connects and then waits for a reply.
  asio::ip::tcp::acceptor silent(io);
  testing::listenOnLoopback(silent);
  auto slow = options(url(silent.local_endpoint().port()));
  // Far longer than the test should take, so a timeout cannot end the transfer in place of the
  // cancel.
  slow.idleTimeout = std::chrono::minutes(5);
  slow.totalTimeout = std::chrono::minutes(5);

  for (bool explicitCancel : {false, true}) {
    SCOPED_TRACE(explicitCancel ? "cancelled" : "dropped");
    // Shared with the completion, so a late call would still find a live counter after the test
    // has returned.
    auto completions = std::make_shared<std::atomic<int>>(0);
    auto lookup = std::make_shared<PublicAppStoreUpdateClient::Lookup>(PublicAppStoreUpdateClient::fetch(
        "kor", "2.0", "17.2", slow, queue, [completions](Result) { ++*completions; }));
    EXPECT_TRUE(lookup->active());
    // Ended on a thread of its own, so that a cancel that does not end the transfer fails the test
    // instead of hanging it.
    auto done = std::make_shared<std::promise<bool>>();
    auto ended = done->get_future();
    // The handle moves into the thread, which becomes its sole owner. The thread is detached
    // because joining one that is stuck would hang the test.
    std::thread([lookup = std::move(lookup), explicitCancel, done]() mutable {
      if (explicitCancel) lookup->cancel();
      // After an explicit cancel the lookup must already be inactive, before its handle is
      // destroyed. In the dropped case there is nothing to ask, so this is false.
      const bool stillActive = explicitCancel && lookup->active();
      // Destroys the lookup here, so the promise is fulfilled only once that has finished.
      lookup.reset();
      done->set_value(!stillActive);
    }).detach();
    ASSERT_TRUE(testing::arrives(ended)) << "the lookup's thread outlived its cancel";
    EXPECT_TRUE(ended.get());
    // Lets work already waiting on the queue run before the count is read, so a completion that
    // had slipped in would be seen.
    ASSERT_TRUE(testing::drained(queue));
    EXPECT_EQ(*completions, 0);
  }
}

}  // namespace
}  // namespace velmora
