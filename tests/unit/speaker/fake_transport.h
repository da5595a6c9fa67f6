#pragma once
// A scripted transport for FSM tests: dials wait until the test completes or refuses them,
// and a stream keeps what the session sends and delivers what the test's peer sends.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "peer_messages.h"
#include "speaker/transport.h"

namespace speaker::test {

class FakeStream : public MessageStream {
 public:
  void Start(Handlers handlers) override {
    handlers_ = std::move(handlers);
    started_ = true;
  }
  void Send(std::vector<std::uint8_t> message) override {
    if (closed_) ++sentAfterClose_;
    sent_.push_back(std::move(message));
  }
  void CloseAfterFlush() override {
    handlers_ = {};
    closed_ = true;
  }
  std::string LocalAddress() const override { return "192.0.2.10"; }

  // ---- the peer's side ----

  // One whole message from the peer: its header is checked as a real connection does.
  void Deliver(const std::vector<std::uint8_t>& bytes) {
    if (!started_ || closed_) return;
    auto h = wire::DecodeHeader(std::span(bytes).first(wire::kHeaderLength));
    if (!h) {
      // Copies: a handler may close the stream, which drops the handlers.
      if (auto handler = handlers_.headerError) handler(h.error());
      return;
    }
    if (auto handler = handlers_.message)
      handler(*h, std::span(bytes).subspan(wire::kHeaderLength));
  }
  void PeerCloses(const std::string& reason = "connection closed by the peer") {
    auto closed = std::move(handlers_.closed);
    handlers_ = {};
    closed_ = true;
    if (closed) closed(reason);
  }
  // The messages sent since the last call.
  std::vector<Message> Take() {
    std::vector<Message> out;
    for (const auto& m : sent_) out.push_back(*Split(m));
    sent_.clear();
    return out;
  }
  bool closed() const { return closed_; }
  int sentAfterClose() const { return sentAfterClose_; }

 private:
  Handlers handlers_;
  bool started_ = false;
  bool closed_ = false;
  int sentAfterClose_ = 0;
  std::vector<std::vector<std::uint8_t>> sent_;
};

class FakeTransport : public Transport {
 public:
  struct Attempt {
    Endpoint peer;
    SocketOptions options;
    milliseconds at;  // on the fake clock
    Connected done;
    bool abandoned = false;
  };

  explicit FakeTransport(const FakeClock& clock) : clock_(clock) {}

  base::Result<std::unique_ptr<PendingDial>> Dial(const Endpoint& peer,
                                                  const SocketOptions& options,
                                                  Connected done) override {
    if (setupError) return base::Fail("{}", *setupError);
    auto a = std::make_shared<Attempt>(Attempt{peer, options, clock_.now(), std::move(done)});
    attempts.push_back(a);
    return std::make_unique<Handle>(a);
  }

  // The last attempt, while it waits for an outcome.
  std::shared_ptr<Attempt> Pending() const {
    if (attempts.empty()) return nullptr;
    auto a = attempts.back();
    return a->abandoned || !a->done ? nullptr : a;
  }
  // Completes the pending attempt; null when there is none.
  std::shared_ptr<FakeStream> Connect() {
    auto a = Pending();
    if (!a) return nullptr;
    auto s = std::make_shared<FakeStream>();
    std::exchange(a->done, nullptr)(std::shared_ptr<MessageStream>(s));
    return s;
  }
  bool Refuse(const std::string& reason = "Connection refused") {
    auto a = Pending();
    if (!a) return false;
    std::exchange(a->done, nullptr)(base::Fail("{}", reason));
    return true;
  }

  // A fake acceptor: Listen records the endpoint, Accept hands the listener's owner a stream
  // from `peer` as a real accept would.
  struct Listening {
    Endpoint local;
    Accepted accepted;
    std::vector<std::pair<base::IPAddr, SocketOptions>> allowed;
    bool closed = false;
  };
  base::Result<std::unique_ptr<Listener>> Listen(const Endpoint& local,
                                                 Accepted accepted) override {
    if (listenError) return base::Fail("{}", *listenError);
    auto l = std::make_shared<Listening>(Listening{local, std::move(accepted), {}});
    listeners.push_back(l);
    return std::make_unique<FakeListener>(l);
  }
  // A connection from `peer` on the last open listener; null when there is none.
  std::shared_ptr<FakeStream> Accept(const base::IPAddr& peer) {
    if (listeners.empty() || listeners.back()->closed) return nullptr;
    auto s = std::make_shared<FakeStream>();
    listeners.back()->accepted(s, peer);
    return s;
  }

  std::vector<std::shared_ptr<Attempt>> attempts;
  std::vector<std::shared_ptr<Listening>> listeners;
  std::optional<std::string> setupError;   // every Dial fails at once with this
  std::optional<std::string> listenError;  // every Listen fails with this

 private:
  struct Handle : PendingDial {
    explicit Handle(std::shared_ptr<Attempt> a) : attempt(std::move(a)) {}
    ~Handle() override { attempt->abandoned = true; }
    std::shared_ptr<Attempt> attempt;
  };
  struct FakeListener : Listener {
    explicit FakeListener(std::shared_ptr<Listening> l) : listening(std::move(l)) {}
    ~FakeListener() override { listening->closed = true; }
    base::Result<void> Allow(const base::IPAddr& peer, const SocketOptions& options) override {
      listening->allowed.emplace_back(peer, options);
      return base::Ok();
    }
    std::shared_ptr<Listening> listening;
  };
  const FakeClock& clock_;
};

}  // namespace speaker::test
