// The cost of one HTTP and one HTTPS check of the agent's network prober beside its floors, in
// one run against nginx: a bare loop of the same socket operations (non-blocking connect, GET,
// read to the end, close), the same over OpenSSL with a full handshake, and an exec check that
// runs curl. CPU is the bench process's own (and its children's, for curl); nginx is a process
// of its own and counts for none of them. Run it in a private network namespace (scripts/bench
// does): it listens on fixed loopback ports.
//   bench_network_checks [checks per case, default 2000] [profile: the chained checks alone]
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "controller/probes/network_prober.h"

extern char** environ;

namespace {

constexpr int kHttpPort = 18180, kHttpsPort = 18443;
const char* kRequest = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct Cost {
  double cpuUs = 0, wallUs = 0;
};

double CpuUs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec) +
         double(ru.ru_stime.tv_usec);
}

Cost Measure(int n, bool children, const std::function<bool()>& once) {
  double cpu0 = CpuUs(RUSAGE_SELF) + (children ? CpuUs(RUSAGE_CHILDREN) : 0);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (!once()) {
      std::fprintf(stderr, "a check failed\n");
      std::exit(1);
    }
  double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuUs(RUSAGE_SELF) + (children ? CpuUs(RUSAGE_CHILDREN) : 0) - cpu0;
  return {cpu / n, wall / n};
}

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// The floor: what any HTTP check must do, written bare.
bool BareHttp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto sa = Loopback(kHttpPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
    return ::close(fd), false;
  if (!WaitFor(fd, POLLOUT)) return ::close(fd), false;
  if (::write(fd, kRequest, std::strlen(kRequest)) < 0) return ::close(fd), false;
  char buf[4096];
  bool ok = false;
  for (;;) {
    if (!WaitFor(fd, POLLIN)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    ok = ok || std::string_view(buf, std::size_t(n)).starts_with("HTTP/1.1 200");
  }
  ::close(fd);
  return ok;
}

bool BareHttps(SSL_CTX* ctx) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = Loopback(kHttpsPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return ::close(fd), false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  bool ok = SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest, int(std::strlen(kRequest))) > 0;
  char buf[4096];
  bool answered = false;
  while (ok) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    answered = answered || std::string_view(buf, std::size_t(n)).starts_with("HTTP/1.1 200");
  }
  SSL_free(ssl);
  ::close(fd);
  return ok && answered;
}

bool Curl(const std::string& url) {
  const char* argv[] = {"curl", "-sf", "-o", "/dev/null", url.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Prober(controller::NetworkProber& p, const controller::HttpCheck& c) {
  std::promise<bool> done;
  auto f = done.get_future();
  p.Start(c, std::chrono::seconds(5),
          [&done](controller::CheckResult r) { done.set_value(r.pass); });
  return f.get();
}

// n checks one after another on the prober's own thread, each started by the end of the one
// before: the prober's own cost, without a thread hand-off per check.
bool ProberChain(controller::NetworkProber& p, const controller::HttpCheck& c, int n) {
  std::promise<bool> done;
  auto f = done.get_future();
  std::function<void(controller::CheckResult)> next;
  int left = n;
  next = [&](controller::CheckResult r) {
    if (!r.pass) return done.set_value(false);
    if (--left == 0) return done.set_value(true);
    p.Start(c, std::chrono::seconds(5), next);
  };
  p.Start(c, std::chrono::seconds(5), next);
  return f.get();
}

void Run(const char* cmd) {
  if (std::system(cmd) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vipagent-bench-http-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Run(("cd " + dir +
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
       "'/CN=bench CA' 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out "
       "srv.csr -subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1' > "
       "ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
       "srv.pem -days 2 -extfile ext 2>/dev/null")
          .c_str());
  std::ofstream(dir + "/nginx.conf")
      << "daemon off; worker_processes 1; pid " << dir << "/nginx.pid; error_log " << dir
      << "/error.log; events { worker_connections 1024; } http { access_log off; server { "
         "listen 127.0.0.1:"
      << kHttpPort << "; listen 127.0.0.1:" << kHttpsPort << " ssl; ssl_certificate " << dir
      << "/srv.pem; ssl_certificate_key " << dir
      << "/srv.key; location /healthz { return 200 \"ok\\n\"; } } }\n";
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", (dir + "/nginx.conf").c_str(), "-p", dir.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !BareHttp(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));

  controller::NetworkProber prober;
  auto http =
      controller::ParseHttpCheck("http://127.0.0.1:" + std::to_string(kHttpPort) + "/healthz");
  auto https = controller::ParseHttpCheck("https://127.0.0.1:" + std::to_string(kHttpsPort) +
                                          "/healthz#ca=" + dir + "/ca.pem");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // a full handshake every time

  if (argc > 2 && std::string_view(argv[2]) == "profile") {  // the prober's chained checks alone
    bool ok = ProberChain(prober, *http, n);
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
  }
  // Warm-up, then every case in turn, three rounds; the median round is reported.
  Measure(200, false, [&] { return Prober(prober, *http) && BareHttp(); });
  struct Row {
    const char* name;
    int n;
    bool children;
    std::function<bool()> once;
    Cost best[3];
  } rows[] = {
      {"http check (prober)", n, false, [&] { return Prober(prober, *http); }, {}},
      {"http check (prober, chained)", 1, false, [&] { return ProberChain(prober, *http, n); }, {}},
      {"http bare loop", n, false, BareHttp, {}},
      {"exec curl",
       n / 10,
       true,
       [&] { return Curl("http://127.0.0.1:" + std::to_string(kHttpPort) + "/healthz"); },
       {}},
      {"https check (prober)", n / 4, false, [&] { return Prober(prober, *https); }, {}},
      {"https bare OpenSSL loop", n / 4, false, [&] { return BareHttps(ctx); }, {}},
  };
  for (int round = 0; round < 3; ++round)
    for (auto& r : rows) r.best[round] = Measure(r.n, r.children, r.once);
  std::printf("%-30s %12s %12s\n", "case", "cpu us/check", "wall us/check");
  auto median = [](Cost c[3], bool cpu) {
    double v[3] = {cpu ? c[0].cpuUs : c[0].wallUs, cpu ? c[1].cpuUs : c[1].wallUs,
                   cpu ? c[2].cpuUs : c[2].wallUs};
    std::sort(v, v + 3);
    return v[1];
  };
  // The chained row ran its n checks as one call.
  for (auto& c : rows[1].best) c = {c.cpuUs / n, c.wallUs / n};
  for (auto& r : rows)
    std::printf("%-30s %12.1f %12.1f\n", r.name, median(r.best, true), median(r.best, false));
  auto ratio = [&](int a, int b, bool cpu) {
    return median(rows[a].best, cpu) / median(rows[b].best, cpu);
  };
  std::printf("http prober / bare: cpu %.2fx, wall %.2fx; chained: cpu %.2fx, wall %.2fx\n",
              ratio(0, 2, true), ratio(0, 2, false), ratio(1, 2, true), ratio(1, 2, false));
  std::printf("exec curl / http prober: cpu %.1fx\n", ratio(3, 0, true));
  std::printf("https prober / bare OpenSSL: cpu %.2fx, wall %.2fx\n", ratio(4, 5, true),
              ratio(4, 5, false));
  SSL_CTX_free(ctx);
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
