// The Consul link: the node's tagged services as apps, and a service's health on this node.
// Every answer is outside input: any bytes decode to a value or to an error, never a crash.
#include "controller/consul/consul.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace controller {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kRequestTimeout{10'000};

constexpr std::string_view kEnableTag = "enable_beacon";
constexpr std::string_view kVipKey = "beacon_vip";
constexpr std::string_view kMonitorKey = "beacon_monitor";
constexpr std::string_view kDegradedMonitorKey = "beacon_degraded_monitor";
constexpr std::string_view kNatKey = "beacon_nat";
constexpr std::string_view kCommunitiesKey = "beacon_vip_communities";
constexpr std::string_view kLargeCommunitiesKey = "beacon_vip_large_communities";
// Route attribute tags: beacon_med=, beacon_degraded_as_path_prepend=, beacon_down=withdraw...
constexpr std::string_view kRoutePrefix = "beacon_";
constexpr std::string_view kOnChangeKey = "beacon_on_change";

// Splits at every `sep`: "a" gives one piece, "a=b=c" three, "" one empty piece.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
}

// Percent-encodes one path segment: unreserved characters and ":@&=+$" stay, everything
// else (including "/", "?", ";", "," and space) becomes %XX with upper-case hex.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '@' || c == '&' ||
                c == '=' || c == '+' || c == '$';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool staleReads() {
  const char* v = std::getenv("CONSUL_STALE");
  return v != nullptr && std::string_view(v) == "true";
}

// Reads the first JSON value of the body; what follows it is not looked at.
base::Result<json> parseJson(const std::string& body) {
  std::istringstream in(body);
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return base::Fail("{}", e.what());
  }
  return value;
}

std::string typeName(const json& v) {
  return v.type_name();
}

// A JSON text member: null and absent read as empty, any other non-text fails.
base::Result<std::string> textMember(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::Fail("cannot decode {} {}.{}: want text", typeName(*it), where, key);
  return it->get<std::string>();
}

struct ServiceRecord {
  std::string ID;
  std::string Service;
  std::vector<std::string> Tags;
};

// The catalog answer: {"Node": ..., "Services": {ID: {"ID", "Service", "Tags", ...}}}.
// null, or an object without "Services", is an empty table.
base::Result<std::vector<ServiceRecord>> decodeCatalog(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc) return base::Fail(doc.error());
  std::vector<ServiceRecord> out;
  if (doc->is_null()) return out;
  if (!doc->is_object())
    return base::Fail("cannot decode {} as the node's catalog", typeName(*doc));
  auto services = doc->find("Services");
  if (services == doc->end() || services->is_null()) return out;
  if (!services->is_object())
    return base::Fail("cannot decode {} as Services: want an object", typeName(*services));
  for (const auto& [id, svc] : services->items()) {
    ServiceRecord rec;
    if (svc.is_null()) {
      out.push_back(std::move(rec));
      continue;
    }
    if (!svc.is_object())
      return base::Fail("cannot decode {} as service {}: want an object", typeName(svc), id);
    auto sid = textMember(svc, "ID", "service");
    if (!sid) return base::Fail(sid.error());
    auto name = textMember(svc, "Service", "service");
    if (!name) return base::Fail(name.error());
    rec.ID = std::move(*sid);
    rec.Service = std::move(*name);
    if (auto tags = svc.find("Tags"); tags != svc.end() && !tags->is_null()) {
      if (!tags->is_array())
        return base::Fail("cannot decode {} as service.Tags: want a list of text", typeName(*tags));
      for (const auto& t : *tags) {
        if (t.is_null()) {
          rec.Tags.emplace_back();
        } else if (t.is_string()) {
          rec.Tags.push_back(t.get<std::string>());
        } else {
          return base::Fail("cannot decode {} as a tag of service.Tags: want text", typeName(t));
        }
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The VIP, monitors, NAT entries and communities a service's tags describe.
struct TaggedApp {
  bool enabled = false;
  std::string vip;
  std::vector<std::string> monitors;
  std::vector<std::string> degradedMonitors;
  std::vector<std::string> nats;
  std::vector<std::string> communities;
  std::vector<std::string> largeCommunities;
  config::RouteConfig route;
  std::string refused;  // a route tag whose value is out of range
};

TaggedApp readTags(const std::vector<std::string>& tags) {
  TaggedApp t;
  for (const auto& tag : tags) {
    if (tag == kEnableTag) t.enabled = true;
    auto kv = splitAll(tag, '=');
    if (kv.size() != 2) continue;  // no "=", or a value that itself holds "="
    std::string value(kv[1]);
    if (kv[0] == kVipKey) {
      t.vip = value;
    } else if (kv[0] == kMonitorKey) {
      t.monitors.push_back(value);
    } else if (kv[0] == kDegradedMonitorKey) {
      t.degradedMonitors.push_back(value);
    } else if (kv[0] == kNatKey) {
      t.nats.push_back(value);
    } else if (kv[0] == kCommunitiesKey) {
      t.communities.clear();
      for (auto c : splitAll(value, ',')) t.communities.emplace_back(c);
    } else if (kv[0] == kLargeCommunitiesKey) {
      t.largeCommunities.clear();
      for (auto c : splitAll(value, ',')) t.largeCommunities.emplace_back(c);
    } else if (kv[0] == kOnChangeKey) {
      // It runs a command on the host: only the operator's file may set one.
      if (t.refused.empty()) t.refused = "on_change is accepted only in the configuration file";
    } else if (kv[0].starts_with(kRoutePrefix)) {
      auto set = SetRouteParameter(t.route, kv[0].substr(kRoutePrefix.size()), value);
      if (!set && t.refused.empty()) t.refused = set.error().message();
    }
  }
  return t;
}

// What a "Status" member shows in the log when it is not "passing".
std::string statusText(const json& check) {
  auto it = check.find("Status");
  if (it == check.end()) return "<missing>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The check's name for reasons: its CheckID, else its Name.
std::string checkName(const json& check) {
  for (const char* key : {"CheckID", "Name"}) {
    auto it = check.find(key);
    if (it != check.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "<unnamed>";
}

CheckResult notPassing(const json& check) {
  return CheckResult::Fail(
      fmt::format("Consul: check {} is {}", checkName(check), statusText(check)));
}

CheckResult allPassing(int n, const std::string& service) {
  return CheckResult::Pass(
      fmt::format("Consul: {} {} of {} passing", n, n == 1 ? "check" : "checks", service));
}

bool isPassing(const json& check) {
  auto it = check.find("Status");
  return it != check.end() && it->is_string() && it->get_ref<const std::string&>() == "passing";
}

bool textEquals(const json& obj, const char* key, const std::string& want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// One health request: GET the URL and decode the body as one JSON value. A transport failure
// is logged at verbosity 2 and returned unchanged.
base::Result<json> getHealthJson(Clienter& client, const std::string& url) {
  auto resp = client.Get(url);
  if (!resp) {
    VLOG(2, "Error getting {} with {}", url, resp.error());
    return base::Fail(resp.error());
  }
  return parseJson(resp->body);
}

}  // namespace

ConsulMon::ConsulMon(std::string addr, std::string node, std::unique_ptr<Clienter> client)
    : addr_(std::move(addr)), node_(std::move(node)), client_(std::move(client)) {}

base::Result<std::unique_ptr<ConsulMon>> NewConsulMon(const std::string& addr) {
  const char* node = std::getenv("CONSUL_NODE");
  if (node == nullptr || *node == '\0') return base::Fail("{} env variable not set", "CONSUL_NODE");
  return std::make_unique<ConsulMon>(addr, node, NewHttpClient(kRequestTimeout));
}

base::Result<std::vector<AppPtr>> ConsulMon::queryServices() {
  std::string url = addr_ + "/catalog/node/" + node_ + "?" + (staleReads() ? "stale" : "");
  auto resp = client_->Get(url);
  if (!resp) return base::Fail(resp.error());
  auto services = decodeCatalog(resp->body);
  if (!services) return base::Fail("Unable to decode consul data: {}", services.error());

  std::vector<AppPtr> apps;
  for (const auto& svc : *services) {
    TaggedApp t = readTags(svc.Tags);
    if (!t.enabled) continue;
    if (t.vip.empty()) {
      LOG_ERROR("No vip Tag found in matched service :{}", svc.Service);
      continue;
    }
    if (!t.refused.empty()) {
      LOG_ERROR("Unable to add consul app: {}", t.refused);
      continue;
    }
    auto app =
        NewApp(svc.Service, t.vip, config::VipConfig{t.communities, t.largeCommunities, t.route},
               t.monitors, t.nats, "consul");
    if (app) app = WithDegradedMonitors(*app, t.degradedMonitors);
    if (!app) {
      LOG_ERROR("Unable to add consul app: {}", app.error());
      continue;
    }
    apps.push_back(std::move(*app));
  }
  return apps;
}

base::Result<CheckResult> ConsulMon::healthCheck(const std::string& service) {
  if (addr_.find("localhost") != std::string::npos || addr_.find("127.0.0.1") != std::string::npos)
    return healthCheckLocal(service);
  return healthCheckRemote(service);
}

// The local agent's checks are the node's own; a service passes only when every one of its
// checks passes, so a failing check is never hidden by a passing one.
base::Result<CheckResult> ConsulMon::healthCheckLocal(const std::string& service) {
  std::string url = addr_ + "/agent/checks?filter=enable_beacon+in+ServiceTags";
  auto doc = getHealthJson(*client_, url);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_null() && !doc->is_object())
    return base::Fail("cannot decode {} as the agent's checks: want an object", typeName(*doc));

  int found = 0;
  if (doc->is_object()) {
    for (const auto& [id, check] : doc->items()) {
      if (!check.is_object() || !textEquals(check, "ServiceName", service)) continue;
      ++found;
      if (!isPassing(check)) {
        VLOG(2, "Consul local healthcheck returned {} status", statusText(check));
        return notPassing(check);
      }
    }
  }
  if (found == 0)
    return base::Fail("No local healthcheck info found for service {} on node {} in consul",
                      service, node_);
  return allPassing(found, service);
}

// The service's checks across all nodes; this node passes only when every entry of it does.
base::Result<CheckResult> ConsulMon::healthCheckRemote(const std::string& service) {
  std::string url = addr_ + "/health/checks/" + pathEscape(service);
  auto doc = getHealthJson(*client_, url);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_null() && !doc->is_array())
    return base::Fail("cannot decode {} as the service's checks: want an array", typeName(*doc));

  int found = 0;
  if (doc->is_array()) {
    for (const auto& check : *doc) {
      if (!check.is_object() || !textEquals(check, "Node", node_)) continue;
      ++found;
      if (!isPassing(check)) {
        VLOG(2, "Consul healthcheck returned {} status", statusText(check));
        return notPassing(check);
      }
    }
  }
  if (found == 0) return base::Fail("No healthcheck info found for node {} in consul", node_);
  return allPassing(found, service);
}

}  // namespace controller
