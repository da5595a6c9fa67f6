// Drives the BFD service from a line protocol on standard input, for lab tests run in the host
// namespace. Each command answers one line on standard output: "ok", "ok ID", "error: <text>"
// or a JSON object.
//
//   add PEER LOCAL single|multi MIN_TX_MS MIN_RX_MS MULTIPLIER   -> ok ID
//   show ID          the session's snapshot
//   downs            every Down-after-Up event so far, as {"downs":[...]}
//   remove ID
//   handover GAP_MS  exports every session, ends the service, waits GAP_MS and resumes them
//                    in a new one (the agent's restart in place, in one process)   -> ok N
//   reexec GAP_MS    the same across an exec of this program: the sockets stay open (no
//                    close-on-exec), the text and their numbers go as arguments   -> ok N
//   quit
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bfd/service.h"

namespace {

std::string Json(const bfd::SessionSnapshot& s) {
  const bfd::SessionView& v = s.view;
  return fmt::format(
      "{{\"state\":\"{}\",\"remote_state\":\"{}\",\"local_discriminator\":{},"
      "\"remote_discriminator\":{},\"tx_us\":{},\"rx_us\":{},\"detect_us\":{},"
      "\"diagnostic\":\"{}\",\"poll\":{},\"ever_up\":{},\"source_port\":{},\"resumed\":{}}}",
      bfd::StateName(v.state), bfd::StateName(v.remoteState), v.localDiscriminator,
      v.remoteDiscriminator, v.txInterval.count(), v.rxInterval.count(), v.detectionTime.count(),
      bfd::DiagnosticName(v.lastDiagnostic), v.pollActive, v.everUp, s.sourcePort, s.resumed);
}

}  // namespace

// Keeps the handed-over sockets open across exec and runs this program again with
// "--resume TEXT FD..."; returns only when exec fails.
std::string Reexec(bfd::Handover h) {
  std::vector<std::string> args{"/proc/self/exe", "--resume", h.state};
  for (auto& fd : h.descriptors) {
    ::fcntl(fd.get(), F_SETFD, ::fcntl(fd.get(), F_GETFD) & ~FD_CLOEXEC);
    args.push_back(std::to_string(fd.release()));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return fmt::format("error: exec: {}", errno);
}

int main(int argc, char** argv) {
  std::mutex mu;
  std::vector<bfd::DownEvent> downs;
  auto options = [&] {
    bfd::ServiceOptions o;
    o.onDown = [&](const bfd::DownEvent& e) {
      std::lock_guard lock(mu);
      downs.push_back(e);
    };
    return o;
  };
  std::unique_ptr<bfd::Service> service;
  if (argc >= 3 && std::string_view(argv[1]) == "--resume") {
    bfd::Handover h{argv[2], {}};
    for (int i = 3; i < argc; ++i) h.descriptors.emplace_back(std::atoi(argv[i]));
    service = std::make_unique<bfd::Service>(options(), std::move(h));
    std::cout << fmt::format("ok {}", service->Snapshots().size()) << std::endl;
  } else {
    service = std::make_unique<bfd::Service>(options());
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string answer;
    if (cmd == "add") {
      std::string peer, local, hop;
      long tx = 0, rx = 0;
      int mult = 0;
      in >> peer >> local >> hop >> tx >> rx >> mult;
      bfd::SessionParams p;
      p.peer = base::ParseIP(peer);
      p.local = base::ParseIP(local);
      p.multihop = hop == "multi";
      p.minTx = std::chrono::milliseconds(tx);
      p.minRx = std::chrono::milliseconds(rx);
      p.multiplier = std::uint8_t(mult);
      auto id = service->Add(p);
      answer = id ? fmt::format("ok {}", *id) : "error: " + id.error().message();
    } else if (cmd == "show") {
      bfd::SessionId id = 0;
      in >> id;
      auto s = service->Snapshot(id);
      answer = s ? Json(*s) : "error: no such session";
    } else if (cmd == "downs") {
      std::lock_guard lock(mu);
      std::string items;
      for (const auto& e : downs)
        items +=
            fmt::format("{}{{\"id\":{},\"peer\":\"{}\",\"diagnostic\":\"{}\",\"admin_down\":{}}}",
                        items.empty() ? "" : ",", e.id, e.peer.String(),
                        bfd::DiagnosticName(e.diagnostic), e.adminDown);
      answer = "{\"downs\":[" + items + "]}";
    } else if (cmd == "remove") {
      bfd::SessionId id = 0;
      in >> id;
      auto r = service->Remove(id);
      answer = r ? "ok" : "error: " + r.error().message();
    } else if (cmd == "handover") {
      long gap = 0;
      in >> gap;
      bfd::Handover h = service->Export();
      service.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      service = std::make_unique<bfd::Service>(options(), std::move(h));
      answer = fmt::format("ok {}", service->Snapshots().size());
    } else if (cmd == "reexec") {
      long gap = 0;
      in >> gap;
      bfd::Handover h = service->Export();
      service.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      answer = Reexec(std::move(h));
    } else if (cmd == "quit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      answer = "error: unknown command " + cmd;
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
