// Feeds any bytes to the three Consul answer decoders: the node's catalog, the local agent's
// checks and a service's checks. Each must return a value or an error, never crash.
#include <cstdint>
#include <memory>
#include <string>

#include "controller/consul/consul.h"
#include "logging/logging.h"

namespace {

class CannedClient : public controller::Clienter {
 public:
  explicit CannedClient(const std::string* body) : body_(body) {}
  base::Result<controller::HttpResponse> Get(const std::string&) override {
    return controller::HttpResponse{200, *body_};
  }

 private:
  const std::string* body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    logging::Options opts;
    opts.logtostderr = true;
    opts.v = 4;  // the verbose paths run too
    logging::Configure(opts);
    return true;
  }();
  (void)configured;
  std::string body(reinterpret_cast<const char*>(data), size);
  controller::ConsulMon link("http://consul.example:8500/v1", "host1",
                             std::make_unique<CannedClient>(&body));
  (void)link.queryServices();
  (void)link.healthCheckLocal("web");
  (void)link.healthCheckRemote("web");
  return 0;
}
