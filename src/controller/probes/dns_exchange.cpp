// One DNS check: the query over UDP (sent again once when half the time has passed without an
// answer), and over TCP when the answer comes back truncated.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include <fmt/format.h>

#include "controller/probes/dns_message.h"
#include "controller/probes/network_exchange.h"

namespace controller::netcheck {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// The largest answer read over UDP (EDNS is not asked for) and over TCP.
constexpr std::size_t kUdpMax = 512;
// The most that the two-byte length in front of a TCP message can state.
constexpr std::size_t kTcpMax = 65535;

// Each thread seeds its own generator once, so no lock is needed; the cast keeps the low 16 bits.
std::uint16_t QueryId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uint16_t(gen());
}

// Run starts the UDP query, the resend timer and the receive; an answer goes to Judge, or through
// AskOverTcp first when truncated. Every outcome ends in Finish. The handlers hold a shared_ptr to
// the exchange, which keeps the sockets and the buffers they use alive until the last one has run.
class DnsExchange final : public Exchange, public std::enable_shared_from_this<DnsExchange> {
 public:
  DnsExchange(Owner& owner, std::uint64_t id, DnsCheck check, std::chrono::nanoseconds limit,
              ProbeDone done)
      : Exchange(owner, id, limit, std::move(done)),
        check_(std::move(check)),
        udp_(owner.io),
        tcp_(owner.io),
        resend_(owner.io),
        qid_(QueryId()),
        query_(EncodeDnsQuery(qid_, check_.name, check_.type)) {}

  void Run() {
    auto self = shared_from_this();
    udp::endpoint to(AsioAddress(check_.addr), check_.port);
    boost::system::error_code ec;
    udp_.open(to.protocol(), ec);
    if (!ec) udp_.connect(to, ec);  // connected: only the server's answers arrive
    // A failure here is reported before Run returns, with no asynchronous operation started yet.
    if (ec) return Finish(CheckResult::Fail(Lower(ec.message())));
    SendUdp();
    // With a limit of 4 s the second send goes out after 2 s. It repeats the same bytes and query
    // id, so a late answer to the first send is still accepted.
    resend_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_ / 2));
    resend_.async_wait([self](boost::system::error_code ec) {
      if (!ec && !self->Ended()) self->SendUdp();
    });
    ReceiveUdp();
  }

  void Cancel() override {
    stopped_ = true;
    Finish(CheckResult::Fail(kStopped));
  }
  void Expire() override { Finish(CheckResult::Fail(NoAnswerWithin(limit_))); }

 private:
  void SendUdp() {
    // query_ is not changed after construction, so both sends can read from it without a copy.
    udp_.async_send(asio::buffer(query_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (ec) self->Failed(ec);
                    });
  }

  void ReceiveUdp() {
    in_.resize(kUdpMax);
    udp_.async_receive(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec,
                                                                      std::size_t n) {
      if (ec) return self->Failed(ec);
      // Only the n bytes received are decoded; in_ itself stays at its full size for the next
      // receive.
      auto answer = DecodeDnsAnswer({self->in_.data(), n}, self->qid_, self->check_.type);
      // Not the answer to this query (a stray or forged datagram): wait for the real one.
      if (!answer) return self->ReceiveUdp();
      if (answer->truncated) return self->AskOverTcp();
      self->Judge(*answer);
    });
  }

  void AskOverTcp() {
    resend_.cancel();
    boost::system::error_code ignored;
    udp_.close(ignored);
    framed_.clear();
    // Over TCP a message follows its length, high byte first. A query for example.com has 29 bytes
    // (12 of header, 13 of name, 4 of type and class), so 0 and 29 go in front.
    framed_.push_back(std::uint8_t(query_.size() >> 8));
    framed_.push_back(std::uint8_t(query_.size()));
    framed_.insert(framed_.end(), query_.begin(), query_.end());
    tcp_.async_connect(tcp::endpoint(AsioAddress(check_.addr), check_.port),
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (ec) return self->Failed(ec);
                         asio::async_write(self->tcp_, asio::buffer(self->framed_),
                                           [self](boost::system::error_code ec, std::size_t) {
                                             if (ec) return self->Failed(ec);
                                             self->ReadTcpLength();
                                           });
                       });
  }

  // async_read completes only when its buffer is full or an error occurs, so in_ is sized first to
  // the two length bytes and then to exactly the message they announce.
  void ReadTcpLength() {
    in_.resize(2);
    asio::async_read(tcp_, asio::buffer(in_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->Failed(ec);
                       // The bytes 0x01 and 0x2C give 256 + 44 = 300.
                       std::size_t len = std::size_t(self->in_[0]) << 8 | self->in_[1];
                       if (len == 0 || len > kTcpMax) return self->Bad("an empty TCP answer");
                       self->in_.resize(len);
                       asio::async_read(self->tcp_, asio::buffer(self->in_),
                                        [self](boost::system::error_code ec, std::size_t) {
                                          if (ec) return self->Failed(ec);
                                          auto answer = DecodeDnsAnswer(self->in_, self->qid_,
                                                                        self->check_.type);
                                          // Unlike over UDP, an answer that does not decode ends
                                          // the check: the connection carries one query, and no
                                          // other reply is awaited.
                                          if (!answer) return self->Bad(answer.error().message());
                                          self->Judge(*answer);
                                        });
                     });
  }

  // Checks the response code first, then that records of the asked type exist, then the expected
  // address if one is set. The first mismatch decides the reason given.
  void Judge(const DnsAnswer& a) {
    const std::string head = fmt::format("{} answered {}", check_.Url(), DnsRcodeName(a.rcode));
    const std::string type = DnsTypeName(check_.type);
    if (a.rcode != check_.rcode) return Finish(CheckResult::Fail(head));
    // An expected error code (NXDOMAIN, say) carries no records to look for.
    if (check_.rcode != 0) return Finish(CheckResult::Pass(head));
    // Counts only records of the asked type: a reply with one CNAME and two A records has 2 for an
    // A query, and a reply with the CNAME alone fails here.
    if (a.records == 0)
      return Finish(CheckResult::Fail(fmt::format("{} without an {} record", head, type)));
    if (check_.answer) {
      bool found = false;
      for (const auto& addr : a.addrs) found = found || addr == *check_.answer;
      if (!found)
        return Finish(CheckResult::Fail(fmt::format("{} without {} among its {} records", head,
                                                    check_.answer->String(), type)));
    }
    Finish(CheckResult::Pass(
        fmt::format("{} with {} {} record{}", head, a.records, type, a.records == 1 ? "" : "s")));
  }

  void Bad(const std::string& why) {
    Finish(CheckResult::Fail(fmt::format("{} gave a bad answer: {}", check_.Url(), why)));
  }

  // Finish closes the sockets, so operations still pending come back as aborted and are dropped
  // here. Other errors fail the check at once instead of waiting out the limit, such as a refusal
  // reported on the connected UDP socket.
  void Failed(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted && Ended()) return;
    if (stopped_) return Finish(CheckResult::Fail(kStopped));
    Finish(CheckResult::Fail(Lower(ec.message())));
  }

  // The first outcome wins; an answer, error, Cancel or Expire that comes later returns at once.
  // Cancelling the timer and closing both sockets makes the pending handlers complete and let go
  // of the exchange.
  void Finish(CheckResult r) {
    if (Ended()) return;
    boost::system::error_code ignored;
    resend_.cancel();
    udp_.close(ignored);
    tcp_.close(ignored);
    Report(std::move(r));
  }

  DnsCheck check_;
  udp::socket udp_;
  tcp::socket tcp_;
  asio::steady_timer resend_;
  // Must stay declared after check_ and before query_, because members are initialized in this
  // order and query_ is encoded from both.
  std::uint16_t qid_;
  std::vector<std::uint8_t> query_, framed_, in_;
  bool stopped_ = false;
};

}  // namespace

void StartDns(Owner& owner, std::uint64_t id, DnsCheck check, std::chrono::nanoseconds limit,
              ProbeDone done) {
  // Run calls shared_from_this, so a shared_ptr has to own the exchange by then. Track comes
  // before Run because Run may already finish the check when the socket cannot be opened.
  auto x = std::make_shared<DnsExchange>(owner, id, std::move(check), limit, std::move(done));
  owner.Track(x);
  x->Run();
}

}  // namespace controller::netcheck
