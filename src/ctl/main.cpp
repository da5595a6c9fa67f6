// vipagentctl: the control API for people at a terminal, and for scripts with -json.
//
//   vipagentctl [-addr ADDR] [-config FILE] [-token_file FILE] [-json] COMMAND [ARGS]
//
// The address and the token file default to the agent's own configuration file; without a
// readable file, the address is the shipped configuration's socket and a note names the file.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/client.h"
#include "ctl/tables.h"

namespace {

// The defaults named in this text are set in kDefaultAddr, Options and FromConfig, so a change to
// one of them has to be made here too.
constexpr const char* kUsage = R"(usage: vipagentctl [options] command [arguments]

options:
  -addr ADDR         the agent's control API: host:port, :port, http://host:port or
                     unix:/path (default: agent.listen_addr of the configuration file,
                     :80 when the file has none, unix:/run/vipagent/api.sock without a file)
  -config FILE       the agent's configuration file (default /etc/vipagent/agent.yaml)
  -token_file FILE   the API token (default: agent.api_token_file of the configuration)
  -json              print the agent's answer as it is, for scripts

commands:
  status [NAME]      every app and peer, or one app
  peers              every BGP peer
  register -name NAME -vip VIP [-monitor M]... [-nat N]... [-vip_communities C,...]
           [-rise N] [-fall N] [-degraded_monitor M]... [-degraded_med N] [-down announce]
           (every -field value pair goes to /register as it is)
  unregister NAME
  drain NAME         withdraw the app's VIP and keep it withdrawn until undrained
  undrain NAME
  restart            restart the agent in place (as SIGUSR2): same PID, routes of peers
                     with graceful restart kept, host state kept
)";

// Used only when no address was given and the configuration file could not be used; a usable file
// without listen_addr gives ":80" instead.
constexpr const char* kDefaultAddr = "unix:/run/vipagent/api.sock";

// An empty addr or tokenFile means "not given": FromConfig fills only the empty ones, so the
// command line wins over the file.
struct Options {
  std::string addr;
  std::string config = "/etc/vipagent/agent.yaml";
  std::string tokenFile;
  bool json = false;
  std::string command;
  std::vector<std::string> args;
};

// Exit status 2 marks a command line that cannot be carried out as written; it is returned for
// main to pass on, as nothing here ends the process.
int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "vipagentctl: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Exit status 1 marks a well-formed command that did not succeed: no token, no connection, a
// refusal or an answer that cannot be shown.
int Fail(const std::string& why) {
  std::fprintf(stderr, "vipagentctl: %s\n", why.c_str());
  return 1;
}

// The token as the agent reads it: without a line end or white space around it.
std::string FirstLine(const std::string& path) {
  // A file that cannot be opened leaves the line empty, so it gives the same empty result as a
  // blank first line, and main reports both alike.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  // The length runs from the first kept character to the last: for two spaces, "abc" and a
  // carriage return, first is 2 and last is 4, so 3 characters stay.
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// agent.listen_addr and agent.api_token_file of the agent's file, when it can be read; the
// agent's own default address when the file sets none. Returns why the file could not be
// used, empty when it could.
std::string FromConfig(Options& o) {
  // The reading and parsing finish before any option is touched, so a file that fails here leaves
  // addr empty, which is how main knows to fall back to kDefaultAddr.
  YAML::Node root;
  try {
    std::ifstream in(o.config);
    if (!in) return std::strerror(errno);
    std::stringstream text;
    text << in.rdbuf();
    root = YAML::Load(text.str());
  } catch (const std::exception& e) {
    return e.what();  // the agent itself reports a broken file; here the defaults apply
  }
  auto agent = root["agent"];
  std::string listen;
  if (agent && agent.IsMap() && agent["listen_addr"] && agent["listen_addr"].IsScalar())
    listen = agent["listen_addr"].Scalar();
  // Once the file has been parsed, addr is never empty after this line.
  if (o.addr.empty()) o.addr = listen.empty() ? ":80" : listen;  // the agent's default: :80
  if (o.tokenFile.empty() && agent && agent.IsMap() && agent["api_token_file"] &&
      agent["api_token_file"].IsScalar())
    o.tokenFile = agent["api_token_file"].Scalar();
  return {};
}

// "-key value" pairs after a command become the API's query fields.
bool QueryOf(const std::vector<std::string>& args,
             std::vector<std::pair<std::string, std::string>>& q, std::string& error) {
  // Accepts "-nat X", "--nat X" and "-nat=X" alike. Pairs keep their order and repeats, so two
  // -monitor fields both reach the agent.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string key = args[i];
    if (key.size() < 2 || key[0] != '-') {
      error = "expected -field value, got " + key;
      return false;
    }
    key.erase(0, key.starts_with("--") ? 2 : 1);
    // Only the first "=" splits, so "-a=b=c" gives field "a" with value "b=c".
    if (auto eq = key.find('='); eq != std::string::npos) {
      q.emplace_back(key.substr(0, eq), key.substr(eq + 1));
      continue;
    }
    if (i + 1 >= args.size()) {
      error = "-" + key + " needs a value";
      return false;
    }
    // The next word is taken whatever it looks like, so a value may start with "-"; the increment
    // keeps it from being read as a field.
    q.emplace_back(key, args[++i]);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  // Options end at the first word without a dash, which is the command. Whatever follows belongs
  // to the command, so -json has to come before it.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.empty() || a[0] != '-') break;
    // Takes the following word as the option's value and moves i onto it, so the loop's own
    // increment then passes it. False means the command line ended first.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "-addr" || a == "--addr") {
      if (!value(o.addr)) return Usage("-addr needs a value");
    } else if (a == "-config" || a == "--config") {
      if (!value(o.config)) return Usage("-config needs a value");
    } else if (a == "-token_file" || a == "--token_file") {
      if (!value(o.tokenFile)) return Usage("-token_file needs a value");
    } else if (a == "-json" || a == "--json") {
      o.json = true;
    } else if (a == "-h" || a == "-help" || a == "--help") {
      // Asked-for help prints the same text, but its status 2 is dropped in favour of 0.
      Usage("");
      return 0;
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (i >= argc) return Usage("no command");
  o.command = argv[i++];
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);

  // Has to be noted before FromConfig, which may fill addr itself. The file is read even with
  // -addr given, since it may name the token file; only the note about an unusable file is then
  // left out.
  const bool addrGiven = !o.addr.empty();
  if (std::string why = FromConfig(o); !why.empty() && !addrGiven)
    std::fprintf(stderr, "vipagentctl: cannot read %s (%s); trying %s\n", o.config.c_str(),
                 why.c_str(), kDefaultAddr);
  if (o.addr.empty()) o.addr = kDefaultAddr;
  std::string token;
  if (!o.tokenFile.empty()) {
    token = FirstLine(o.tokenFile);
    // Once a token file is named, by option or by configuration, an empty token ends the run here
    // instead of sending a request without the Authorization header.
    if (token.empty()) return Fail("cannot read a token from " + o.tokenFile);
  }
  auto client = ctl::ApiClient::Make(o.addr, token);
  // Make connects to nothing, so a failure here is about the form of the address and counts as a
  // usage error.
  if (!client) return Usage(client.error().message());
  const ctl::ApiClient& api = *client;

  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string error;
  // These commands share one form, and their names double as API paths: "drain web" becomes /drain
  // with name=web.
  const bool named = o.command == "unregister" || o.command == "drain" || o.command == "undrain";
  if (o.command == "status") {
    path = "/status";
    if (o.args.size() > 1) return Usage("status takes at most one app name");
    if (o.args.size() == 1) query.emplace_back("name", o.args[0]);
  } else if (o.command == "peers") {
    if (!o.args.empty()) return Usage("peers takes no arguments");
    path = "/peers";
  } else if (o.command == "restart") {
    if (!o.args.empty()) return Usage("restart takes no arguments");
    path = "/restart";
  } else if (o.command == "register") {
    path = "/register";
    // Field names are not checked here; judging them is left to the agent.
    if (!QueryOf(o.args, query, error)) return Usage(error);
  } else if (named) {
    path = "/" + o.command;
    // A single plain word is the app name. Anything else has to be field pairs, so "drain -name
    // web" and "drain -name=web" send the same query as "drain web".
    if (o.args.size() == 1 && !o.args[0].starts_with("-")) {
      query.emplace_back("name", o.args[0]);
    } else if (!QueryOf(o.args, query, error)) {
      return Usage(error);
    }
    if (query.empty()) return Usage(o.command + " needs an app name");
  } else {
    return Usage("unknown command " + o.command);
  }

  auto answer = api.Get(path, query);
  if (!answer) return Fail(answer.error().message());
  if (answer->status < 200 || answer->status > 299) {
    // Line ends are cut because Fail adds its own.
    std::string body = answer->body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return Fail(fmt::format("{} refused ({}): {}", o.command, answer->status, body));
  }
  // Only status and peers have a table form. With -json an empty body stays empty, so scripts get
  // exactly what was sent; otherwise "ok" confirms success.
  if (o.json || (o.command != "status" && o.command != "peers")) {
    std::fputs(answer->body.c_str(), stdout);
    if (!o.json && answer->body.empty()) std::printf("ok\n");
    return 0;
  }
  // With exceptions turned off, a parse failure yields a discarded value, which the next line
  // tests.
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (doc.is_discarded()) return Fail("the agent's answer is not JSON");
  nlohmann::json status;
  // The second request is made only when some peer entry is null. If it fails, status stays null
  // and the table is still built from the first answer.
  if (o.command == "peers" && doc.is_array() &&
      std::any_of(doc.begin(), doc.end(), [](const auto& p) { return p.is_null(); })) {
    // A peer not handed to the speaker yet has no document; /status names it.
    if (auto s = api.Get("/status", {}); s && s->status == 200)
      status = nlohmann::json::parse(s->body, nullptr, false);
  }
  auto table = o.command == "peers" ? ctl::PeersTable(doc, status) : ctl::StatusTable(doc);
  if (!table) return Fail(table.error().message());
  std::fputs(table->c_str(), stdout);
  return 0;
}
