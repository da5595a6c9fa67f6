// Decoding of the configuration's YAML text into the Config records. Values are converted by
// the type of their field; a refused value leaves its field zero and is noted with its line,
// and all refusals are reported together at the end.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/community.h"
#include "base/duration.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/scalar.h"

namespace config {
namespace {

using Handler = std::function<void(const YAML::Node&, const std::string& path)>;
// One key of a mapping and what to do with its value. The handlers hold references to the record
// being filled and to the Decoder, so a table of these must be used while both are alive.
struct FieldSpec {
  std::string_view key;
  Handler decode;
};
using KeyValue = std::pair<YAML::Node, YAML::Node>;

// Merge keys can refer to each other; these bound the work an unfriendly file can cause.
constexpr int kMaxMergeDepth = 64;
// Counted over the whole document, not for each mapping.
constexpr std::size_t kMaxPairs = 1'000'000;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// yaml-cpp tags a quoted scalar "!" and a plain one "?"; an explicit !!str counts as quoted too.
// Numbers and booleans must be plain, so rise: "3" is refused while rise: 3 is taken.
bool IsQuoted(const YAML::Node& n) {
  return n.Tag() == "!" || n.Tag() == kStrTag;
}

int LineOf(const YAML::Node& n) {
  int line = n.Mark().line;
  return line < 0 ? 1 : line + 1;
}

// Where a value sits, for messages: "bgp.local_as", "apps[0].name".
std::string Label(const std::string& path) {
  return path.empty() ? "document" : path;
}

std::string Describe(const YAML::Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a sequence";
  std::string text = n.Scalar();
  // Cut to 40 bytes so that a long value does not swamp the message.
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return fmt::format("{} {}", IsQuoted(n) ? "quoted text" : "value", base::GoQuote(text));
}

// Walks the YAML tree with tables of fields: Record looks up each key and calls its handler, which
// converts the value and stores it, or calls Record again for a nested mapping. A refusal does not
// stop the walk, so one pass collects them all.
class Decoder {
 public:
  // Only ever grows. Several methods compare its size before and after a conversion to learn
  // whether it failed, so entries must not be removed during the walk.
  std::vector<std::string> refusals;

  void Refuse(const YAML::Node& n, const std::string& path, std::string_view type,
              std::string_view reason = {}) {
    std::string line = fmt::format("line {}: {}: cannot decode {} as {}", LineOf(n), Label(path),
                                   Describe(n), type);
    if (!reason.empty()) line += fmt::format(": {}", reason);
    refusals.push_back(std::move(line));
  }

  void Text(const YAML::Node& n, const std::string& path, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      // Any scalar will do, quoted or plain, so name: 123 gives the text 123.
      out = n.Scalar();
    } else {
      out.clear();
      Refuse(n, path, "text");
    }
  }

  void Integer(const YAML::Node& n, const std::string& path, std::int64_t& out) {
    // Zeroed first, so that null and every refusal below leave 0 rather than an earlier value.
    out = 0;
    if (n.IsNull()) return;
    if (!n.IsScalar() || IsQuoted(n)) return Refuse(n, path, "integer");
    PlainValue v = ResolvePlain(n.Scalar());
    switch (v.kind) {
      case PlainValue::Kind::Int:
        out = v.i;
        return;
      case PlainValue::Kind::Float:
        // A fraction is cut towards zero, so 3.9 gives 3; infinities, NaN and values beyond 64
        // bits are refused.
        if (auto t = Truncate(v.f)) {
          out = *t;
          return;
        }
        break;
      default:
        break;
    }
    Refuse(n, path, "integer");
  }

  void Duration(const YAML::Node& n, const std::string& path, base::Duration& out) {
    out = base::Duration(0);
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Refuse(n, path, "duration");
    // Only a plain scalar can be a bare number, which is taken as a count of base::Duration's own
    // ticks. Quoted text goes straight to ParseDuration, so "30" in quotes is judged as duration
    // text.
    if (!IsQuoted(n)) {
      PlainValue v = ResolvePlain(n.Scalar());
      switch (v.kind) {
        case PlainValue::Kind::Int:
          out = base::Duration(v.i);
          return;
        case PlainValue::Kind::Float:
          if (auto t = Truncate(v.f)) {
            out = base::Duration(*t);
            return;
          }
          return Refuse(n, path, "duration");
        case PlainValue::Kind::Text:
          // Text such as 5s is not a plain number and is left to ParseDuration below; booleans and
          // the other kinds are refused at once.
          break;
        default:
          return Refuse(n, path, "duration");
      }
    }
    auto d = base::ParseDuration(n.Scalar());
    if (!d) return Refuse(n, path, "duration", d.error().message());
    out = *d;
  }

  void Boolean(const YAML::Node& n, const std::string& path, bool& out) {
    // A refused or null value therefore leaves the option off.
    out = false;
    if (n.IsNull()) return;
    if (n.IsScalar() && !IsQuoted(n)) {
      PlainValue v = ResolvePlain(n.Scalar());
      if (v.kind == PlainValue::Kind::Bool) {
        out = v.b;
        return;
      }
    }
    Refuse(n, path, "boolean");
  }

  void TextList(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) return Refuse(n, path, "list of texts");
    // Counts every item, refused ones included, so messages give the position in the file even
    // though refused items are missing from the output.
    std::size_t i = 0;
    for (const YAML::Node& e : n) {
      std::string s;
      if (e.IsNull() || e.IsScalar()) {
        Text(e, fmt::format("{}[{}]", path, i), s);
        out.push_back(std::move(s));
      } else {
        Refuse(e, fmt::format("{}[{}]", path, i), "text");
      }
      ++i;
    }
  }

  // Large community texts, each GA:LD1:LD2; a text of another form is refused with the reason.
  void LargeCommunityList(const YAML::Node& n, const std::string& path,
                          std::vector<std::string>& out) {
    TextList(n, path, out);
    // Null needs no check, and TextList has already refused anything else that is not a sequence.
    if (!n.IsSequence()) return;
    // TextList keeps the texts of the null and scalar items, in order.
    std::size_t i = 0, text = 0;
    for (const YAML::Node& e : n) {
      // text moves on only for items TextList kept. With the items A, a mapping, B, the output
      // holds A and B, so B is item 2 of the file but text 1 of the output.
      if ((e.IsNull() || e.IsScalar()) && text < out.size() &&
          !base::ParseLargeCommunity(out[text++]))
        Refuse(e, fmt::format("{}[{}]", path, i), "large community",
               fmt::format("want {}", base::kLargeCommunityForm));
      ++i;
    }
  }

  // Environment variable names: a letter or '_', then letters, digits and '_'.
  void EnvNameList(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) return Refuse(n, path, "list of environment variable names");
    std::size_t i = 0;
    for (const YAML::Node& e : n) {
      std::string where = fmt::format("{}[{}]", path, i++);
      auto valid = [](const std::string& s) {
        auto alpha = [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        };
        // LANG_2 passes and 2LANG does not. The ranges are spelled out in ASCII, so the locale has
        // no say.
        if (s.empty() || !alpha(s[0])) return false;
        return std::ranges::all_of(s, [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
      };
      // A null item is not a scalar and is refused here, whereas TextList keeps it as an empty
      // text.
      if (e.IsScalar() && valid(e.Scalar())) {
        out.push_back(e.Scalar());
      } else {
        Refuse(e, where, "environment variable name");
      }
    }
  }

  void PrefixList(const YAML::Node& n, const std::string& path, std::vector<base::IPPrefix>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) return Refuse(n, path, "list of prefixes");
    std::size_t i = 0;
    for (const YAML::Node& e : n) {
      std::string where = fmt::format("{}[{}]", path, i++);
      // Starts as a failure, so an item that is not a scalar takes the same refusal path as a
      // prefix that does not parse.
      base::Result<base::IPPrefix> p = base::Fail("not a text");
      if (e.IsScalar()) p = base::ParseCIDR(e.Scalar());
      if (p) {
        out.push_back(*p);
      } else {
        Refuse(e, where, "prefix");
      }
    }
  }

  // An integer within [lo, hi], or nothing when the value is null.
  void OptionalInteger(const YAML::Node& n, const std::string& path,
                       std::optional<std::int64_t>& out, std::int64_t lo, std::int64_t hi) {
    out.reset();
    if (n.IsNull()) return;
    std::int64_t v = 0;
    // Integer reports failure only by adding a refusal. Without this comparison a refused value
    // would be stored as 0, which is not the same as unset.
    std::size_t before = refusals.size();
    Integer(n, path, v);
    if (refusals.size() != before) return;
    // With the bounds 0 and 32 of as_path_prepend, 33 is refused with "want 0-32" and the value
    // stays unset.
    if (v < lo || v > hi) return Refuse(n, path, "integer", fmt::format("want {}-{}", lo, hi));
    out = v;
  }

  // Shared by the up, degraded and down records, so a key added here is accepted in all three.
  std::vector<FieldSpec> RouteAttrsFields(RouteAttrsConfig& r) {
    return {
        {"med", [&](auto& n, auto& p) { OptionalInteger(n, p, r.Med, 0, 4294967295); }},
        {"as_path_prepend",
         [&](auto& n, auto& p) { OptionalInteger(n, p, r.AsPathPrepend, 0, 32); }},
        {"local_pref",
         [&](auto& n, auto& p) { OptionalInteger(n, p, r.LocalPref, 0, 4294967295); }},
        {"communities", [&](auto& n, auto& p) { TextList(n, p, r.Communities); }},
        {"large_communities",
         [&](auto& n, auto& p) { LargeCommunityList(n, p, r.LargeCommunities); }},
    };
  }

  void RouteAttrs(const YAML::Node& n, const std::string& path,
                  std::optional<RouteAttrsConfig>& out) {
    out.reset();
    if (n.IsNull()) return;
    // The record must exist before the field table takes references into it. An empty mapping thus
    // gives a set record with nothing in it, while null leaves it unset.
    out.emplace();
    Record(n, path, "record", RouteAttrsFields(*out));
  }

  std::vector<FieldSpec> RouteFields(RouteConfig& r) {
    return {
        {"up", [&](auto& n, auto& p) { RouteAttrs(n, p, r.Up); }},
        {"degraded", [&](auto& n, auto& p) { RouteAttrs(n, p, r.Degraded); }},
        // withdraw (the default), or the attributes a down app's route keeps announced with.
        {"down",
         [&](auto& n, auto& p) {
           // Both are reset first, so a repeated key leaves nothing behind from the earlier one.
           r.DownAttrs = {};
           r.Down = DownAction::Unset;
           if (n.IsNull()) return;
           if (n.IsScalar() && n.Scalar() == "withdraw") {
             r.Down = DownAction::Withdraw;
             return;
           }
           if (!n.IsMap()) return Refuse(n, p, "down action", "want withdraw or a record");
           // Set before the attributes are read: even an empty mapping means the route stays
           // announced.
           r.Down = DownAction::Announce;
           Record(n, p, "record", RouteAttrsFields(r.DownAttrs));
         }},
    };
  }

  void Route(const YAML::Node& n, const std::string& path, RouteConfig& out) {
    // Starts afresh, so a second route key replaces the first instead of adding to it.
    out = {};
    if (n.IsNull()) return;
    Record(n, path, "record", RouteFields(out));
  }

  // An integer that counts something: below zero is refused.
  void Count(const YAML::Node& n, const std::string& path, std::int64_t& out) {
    Integer(n, path, out);
    // A value Integer refused is already 0 here, so it is not reported twice.
    if (out < 0) {
      out = 0;
      Refuse(n, path, "count", "below zero");
    }
  }

  // Reads a mapping against a record's fields; keys that match no field are skipped.
  void Record(const YAML::Node& n, const std::string& path, std::string_view type,
              const std::vector<FieldSpec>& fields) {
    // The callers that treat null specially do so before they get here; a null that does arrive is
    // refused like any other value that is not a mapping.
    if (!n.IsMap()) return Refuse(n, path, type);
    std::vector<KeyValue> pairs;
    Flatten(n, path, 0, pairs);
    // Duplicates are all decoded in order and the last one stands: with a merged rise of 3 and an
    // own rise of 5, the handler runs twice and leaves 5. An overridden value that cannot be
    // decoded still adds its refusal.
    for (const auto& [k, v] : pairs) {
      if (!k.IsScalar()) continue;
      const std::string& key = k.Scalar();
      for (const FieldSpec& f : fields) {
        if (f.key == key) {
          f.decode(v, path.empty() ? key : path + "." + key);
          break;
        }
      }
    }
  }

  Config Document(const YAML::Node& root) {
    Config c;
    // An empty document is null and gives a configuration of defaults.
    if (root.IsNull()) return c;
    Record(root, "", "record", ConfigFields(c));
    return c;
  }

 private:
  // Spent by every Flatten call and never refilled, since merging one mapping in many places costs
  // its pairs each time.
  std::size_t pairBudget_ = kMaxPairs;
  std::vector<YAML::Node> mergePath_;  // the mappings Flatten is inside, outermost first
  // Once the budget is gone each further non-empty mapping hits the limit too; this keeps the
  // message to one.
  bool budgetReported_ = false;

  static std::optional<std::int64_t> Truncate(double f) {
    if (!std::isfinite(f)) return std::nullopt;
    double t = std::trunc(f);
    // The limits are -2^63 and 2^63, both exact as doubles. The largest 64-bit integer is not,
    // hence >= at the top; converting a double outside the range would be undefined behaviour.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return std::int64_t(t);
  }

  // The key/value pairs of a mapping in the order they apply, so that a later pair wins: first
  // what its merge keys ("<<") bring in, then its own pairs. Of a sequence of merged mappings
  // the earlier ones win, so they come later here.
  void Flatten(const YAML::Node& n, const std::string& path, int depth,
               std::vector<KeyValue>& out) {
    if (depth > kMaxMergeDepth) {
      refusals.push_back(
          fmt::format("line {}: {}: merge keys nested too deeply", LineOf(n), Label(path)));
      return;
    }
    std::vector<YAML::Node> merges;
    std::vector<KeyValue> own;
    for (const auto& kv : n) {
      if (pairBudget_ == 0) {
        if (!budgetReported_)
          refusals.push_back(
              fmt::format("line {}: {}: too many keys after merging", LineOf(n), Label(path)));
        budgetReported_ = true;
        // Leaves without handing over any pairs of this mapping. That loses nothing, as the
        // refusal already fails the whole file, and mergePath_ has not been pushed yet.
        return;
      }
      --pairBudget_;
      YAML::Node k = kv.first;
      YAML::Node v = kv.second;
      // Only a plain << merges; a quoted one is an ordinary key.
      if (k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<") {
        merges.push_back(v);
      } else {
        own.emplace_back(k, v);
      }
    }
    std::string where = path.empty() ? "<<" : path + ".<<";
    // An alias can merge a mapping into itself; following that cycle would only repeat the
    // same pairs, exponentially often when it branches, so it is refused.
    mergePath_.push_back(n);
    auto merge = [&](const YAML::Node& m) {
      for (const YAML::Node& on : mergePath_) {
        // Compares identity, not content, and only with the mappings still open. Two equal
        // mappings, or one mapping merged twice side by side, are therefore allowed.
        if (on.is(m)) return Refuse(m, where, "mapping to merge", "it merges itself");
      }
      Flatten(m, path, depth + 1, out);
    };
    for (const YAML::Node& m : merges) {
      if (m.IsMap()) {
        merge(m);
      } else if (m.IsSequence()) {
        std::vector<YAML::Node> items(m.begin(), m.end());
        // Walked backwards: for <<: [A, B] with rise 3 in A and 2 in B, B's pair is added first
        // and A's after it, so 3 stands.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
          if (it->IsMap()) {
            merge(*it);
          } else {
            Refuse(*it, where, "mapping to merge");
          }
        }
      } else {
        Refuse(m, where, "mapping or sequence of mappings to merge");
      }
    }
    // Matches the push above; without it, a later merge of this mapping elsewhere would be
    // mistaken for a cycle.
    mergePath_.pop_back();
    // Added after everything merged, which is what lets a mapping override what it merges.
    out.insert(out.end(), own.begin(), own.end());
  }

  std::vector<FieldSpec> VipFields(VipConfig& v) {
    return {
        {"bgp_communities", [&](auto& n, auto& p) { TextList(n, p, v.BgpCommunities); }},
        {"large_communities",
         [&](auto& n, auto& p) { LargeCommunityList(n, p, v.LargeCommunities); }},
    };
  }

  // A null on_change still emplaces an empty text, so it means "run none"; only leaving the key
  // out falls back to the agent's command.
  std::vector<FieldSpec> AppFields(AppConfig& a) {
    return {
        {"name", [&](auto& n, auto& p) { Text(n, p, a.Name); }},
        {"vip", [&](auto& n, auto& p) { Text(n, p, a.Vip); }},
        {"vip_config",
         [&](auto& n, auto& p) {
           // The app's route attributes come from its own `route:` key, whichever is first.
           const RouteConfig route = a.VipConfig.Route;
           // Clearing VipConfig would also wipe the route, which may already have been read, so it
           // is put back after each reset. The mapping case needs no such step because VipFields
           // has no route key.
           if (n.IsNull()) {
             a.VipConfig = {};
             a.VipConfig.Route = route;
           } else if (!n.IsMap()) {
             a.VipConfig = {};
             a.VipConfig.Route = route;
             Refuse(n, p, "record");
           } else {
             Record(n, p, "record", VipFields(a.VipConfig));
           }
         }},
        {"monitors", [&](auto& n, auto& p) { TextList(n, p, a.Monitors); }},
        {"degraded_monitors", [&](auto& n, auto& p) { TextList(n, p, a.DegradedMonitors); }},
        {"nats", [&](auto& n, auto& p) { TextList(n, p, a.Nats); }},
        {"rise", [&](auto& n, auto& p) { Integer(n, p, a.Rise); }},
        {"fall", [&](auto& n, auto& p) { Integer(n, p, a.Fall); }},
        {"drain_file", [&](auto& n, auto& p) { Text(n, p, a.DrainFile); }},
        {"on_change", [&](auto& n, auto& p) { Text(n, p, a.OnChange.emplace()); }},
        {"route", [&](auto& n, auto& p) { Route(n, p, a.VipConfig.Route); }},
    };
  }

  std::vector<FieldSpec> AgentFields(AgentConfig& g) {
    return {
        {"listen_addr", [&](auto& n, auto& p) { Text(n, p, g.ListenAddr); }},
        {"monitor_interval", [&](auto& n, auto& p) { Duration(n, p, g.MonitorInterval); }},
        {"cleanup_timer", [&](auto& n, auto& p) { Duration(n, p, g.CleanupTimer); }},
        {"consul_addr", [&](auto& n, auto& p) { Text(n, p, g.ConsulAddr); }},
        {"consul_query_interval", [&](auto& n, auto& p) { Duration(n, p, g.ConsulQueryInterval); }},
        {"enable_remote_exec_monitors",
         [&](auto& n, auto& p) { Boolean(n, p, g.EnableRemoteExecMonitors); }},
        {"allow_remote_check_targets",
         [&](auto& n, auto& p) { Boolean(n, p, g.AllowRemoteCheckTargets); }},
        {"rise", [&](auto& n, auto& p) { Integer(n, p, g.Rise); }},
        {"fall", [&](auto& n, auto& p) { Integer(n, p, g.Fall); }},
        {"drain_period", [&](auto& n, auto& p) { Duration(n, p, g.DrainPeriod); }},
        {"linger", [&](auto& n, auto& p) { Duration(n, p, g.Linger); }},
        {"shutdown_timeout", [&](auto& n, auto& p) { Duration(n, p, g.ShutdownTimeout); }},
        {"state_dir", [&](auto& n, auto& p) { Text(n, p, g.StateDir); }},
        {"exec_user", [&](auto& n, auto& p) { Text(n, p, g.ExecUser); }},
        {"exec_group", [&](auto& n, auto& p) { Text(n, p, g.ExecGroup); }},
        {"exec_env", [&](auto& n, auto& p) { EnvNameList(n, p, g.ExecEnv); }},
        {"on_change", [&](auto& n, auto& p) { Text(n, p, g.OnChange); }},
        {"on_change_timeout", [&](auto& n, auto& p) { Duration(n, p, g.OnChangeTimeout); }},
        {"allowed_vips", [&](auto& n, auto& p) { PrefixList(n, p, g.AllowedVips); }},
        {"allow_short_vips", [&](auto& n, auto& p) { Boolean(n, p, g.AllowShortVips); }},
        {"max_apps", [&](auto& n, auto& p) { Count(n, p, g.MaxApps); }},
        {"api_token_file", [&](auto& n, auto& p) { Text(n, p, g.ApiTokenFile); }},
        {"api_token_for_reads", [&](auto& n, auto& p) { Boolean(n, p, g.ApiTokenForReads); }},
        {"api_group", [&](auto& n, auto& p) { Text(n, p, g.ApiGroup); }},
        {"metrics_detail", [&](auto& n, auto& p) { Boolean(n, p, g.MetricsDetail); }},
        {"api_max_connections",
         [&](auto& n, auto& p) {
           // Integer writes 0 for null, so null is turned back into the record's default of 256.
           // The size comparison avoids a second refusal for a value that was no integer; 0 and -5
           // are integers and are refused here.
           std::size_t before = refusals.size();
           Integer(n, p, g.ApiMaxConnections);
           if (n.IsNull()) {
             g.ApiMaxConnections = AgentConfig{}.ApiMaxConnections;
           } else if (refusals.size() == before && g.ApiMaxConnections < 1) {
             Refuse(n, p, "positive integer");
           }
         }},
    };
  }

  // An optional value: absent or null leaves it unset.
  template <class T, class Decode>
  void Optional(const YAML::Node& n, const std::string& p, std::optional<T>& out, Decode decode) {
    out.reset();
    if (n.IsNull()) return;
    // Decoded into a local first, so a refused value leaves the setting unset rather than zero.
    T v{};
    std::size_t before = refusals.size();
    (this->*decode)(n, p, v);
    if (refusals.size() == before) out = v;
  }

  // A key left out keeps the record's default, such as 300ms for min_tx, but a key given as null
  // is converted to zero.
  std::vector<FieldSpec> BfdFields(BfdConfig& b) {
    return {
        {"enabled", [&](auto& n, auto& p) { Boolean(n, p, b.Enabled); }},
        {"min_tx", [&](auto& n, auto& p) { Duration(n, p, b.MinTx); }},
        {"min_rx", [&](auto& n, auto& p) { Duration(n, p, b.MinRx); }},
        {"multiplier", [&](auto& n, auto& p) { Integer(n, p, b.Multiplier); }},
        {"mode", [&](auto& n, auto& p) { Text(n, p, b.Mode); }},
    };
  }

  std::vector<FieldSpec> GracefulRestartFields(GracefulRestartConfig& g) {
    return {
        {"enabled", [&](auto& n, auto& p) { Boolean(n, p, g.Enabled); }},
        {"restart_time", [&](auto& n, auto& p) { Duration(n, p, g.RestartTime); }},
    };
  }

  // The per-peer settings, appended to the fields of the record that holds them.
  void AddPeerSettingFields(std::vector<FieldSpec>& f, PeerSettings& s) {
    using D = base::Duration;
    using I = std::int64_t;
    // The timers go through Optional so that an absent one can be told apart from an explicit
    // zero.
    f.push_back({"hold_time",
                 [&](auto& n, auto& p) { Optional<D>(n, p, s.HoldTime, &Decoder::Duration); }});
    f.push_back({"first_connect_delay", [&](auto& n, auto& p) {
                   Optional<D>(n, p, s.FirstConnectDelay, &Decoder::Duration);
                 }});
    f.push_back({"connect_retry",
                 [&](auto& n, auto& p) { Optional<D>(n, p, s.ConnectRetry, &Decoder::Duration); }});
    f.push_back({"idle_hold",
                 [&](auto& n, auto& p) { Optional<D>(n, p, s.IdleHold, &Decoder::Duration); }});
    f.push_back({"accept_incoming", [&](auto& n, auto& p) { Boolean(n, p, s.AcceptIncoming); }});
    f.push_back({"next_hop_ipv4", [&](auto& n, auto& p) { Text(n, p, s.NextHopIPv4); }});
    f.push_back({"next_hop_ipv6", [&](auto& n, auto& p) { Text(n, p, s.NextHopIPv6); }});
    f.push_back({"bfd", RecordField(s.Bfd, &Decoder::BfdFields)});
    f.push_back({"password_file", [&](auto& n, auto& p) { Text(n, p, s.PasswordFile); }});
    f.push_back({"ttl_security", [&](auto& n, auto& p) { Boolean(n, p, s.TtlSecurity); }});
    f.push_back({"max_prefixes",
                 [&](auto& n, auto& p) { Optional<I>(n, p, s.MaxPrefixes, &Decoder::Integer); }});
    f.push_back(
        {"graceful_restart", RecordField(s.GracefulRestart, &Decoder::GracefulRestartFields)});
    f.push_back({"families", [&](auto& n, auto& p) { TextList(n, p, s.Families); }});
  }

  std::vector<FieldSpec> PeerFields(PeerConfig& c) {
    std::vector<FieldSpec> f = {
        {"peer_ip", [&](auto& n, auto& p) { Text(n, p, c.PeerIP); }},
        {"peer_as", [&](auto& n, auto& p) { Integer(n, p, c.PeerAS); }},
        {"local_ip", [&](auto& n, auto& p) { Text(n, p, c.LocalIP); }},
    };
    // The same settings are accepted here and at the top of bgp, each filling its own
    // PeerSettings; a new per-peer key goes into the shared list only.
    AddPeerSettingFields(f, c.Settings);
    return f;
  }

  std::vector<FieldSpec> BgpFields(BgpConfig& b) {
    std::vector<FieldSpec> f = {
        {"local_as", [&](auto& n, auto& p) { Integer(n, p, b.LocalAS); }},
        {"peer_as", [&](auto& n, auto& p) { Integer(n, p, b.PeerAS); }},
        {"local_ip", [&](auto& n, auto& p) { Text(n, p, b.LocalIP); }},
        {"peer_ip", [&](auto& n, auto& p) { Text(n, p, b.PeerIP); }},
        {"communities", [&](auto& n, auto& p) { TextList(n, p, b.Communities); }},
        {"large_communities",
         [&](auto& n, auto& p) { LargeCommunityList(n, p, b.LargeCommunities); }},
        {"origin", [&](auto& n, auto& p) { Text(n, p, b.Origin); }},
        {"route", [&](auto& n, auto& p) { Route(n, p, b.Route); }},
        {"peers",
         [&](auto& n, auto& p) {
           RecordList(n, p, "list of peers", b.Peers, &Decoder::PeerFields);
         }},
    };
    AddPeerSettingFields(f, b.Settings);
    return f;
  }

  // A list of records: null empties it; a null item is a zero record.
  template <class R, class Fields>
  void RecordList(const YAML::Node& n, const std::string& p, std::string_view type,
                  std::vector<R>& out, Fields fields) {
    // A repeated key replaces the earlier list as a whole.
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) return Refuse(n, p, type);
    std::size_t i = 0;
    for (const YAML::Node& e : n) {
      std::string ep = fmt::format("{}[{}]", p, i++);
      R r;
      if (e.IsNull()) {
        // Keeps its place in the list, filled with the record's defaults.
        out.push_back(std::move(r));
      } else if (!e.IsMap()) {
        Refuse(e, ep, "record");
      } else {
        // The table refers to this local r, so it must be used up before r is moved into the list.
        Record(e, ep, "record", (this->*fields)(r));
        out.push_back(std::move(r));
      }
    }
  }

  // A record field: null zeroes it, a mapping fills it on top of what it holds (a record given
  // twice takes the keys of both), anything else is refused and zeroes it.
  template <class R, class Fields>
  Handler RecordField(R& r, Fields fields) {
    // r is held by reference and must outlive the handler; fields is copied because the parameter
    // is gone by the time the handler runs.
    return [this, &r, fields](const YAML::Node& n, const std::string& p) {
      if (n.IsNull()) {
        // Brings back the member defaults, not plain zeros: a null agent still has a
        // ShutdownTimeout of 20s.
        r = {};
      } else if (!n.IsMap()) {
        r = {};
        Refuse(n, p, "record");
      } else {
        Record(n, p, "record", (this->*fields)(r));
      }
    };
  }

  std::vector<FieldSpec> ConfigFields(Config& c) {
    return {
        {"agent", RecordField(c.Agent, &Decoder::AgentFields)},
        {"bgp", RecordField(c.Bgp, &Decoder::BgpFields)},
        {"apps",
         [&](const YAML::Node& n, const std::string& p) {
           RecordList(n, p, "list of apps", c.Apps, &Decoder::AppFields);
         }},
    };
  }
};

}  // namespace

// Parses the text, walks the tree, then fills in what depends on several keys. Any refusal turns
// the result into an error, so a caller never sees a partly decoded configuration.
base::Result<Config> DecodeConfig(const std::string& yamlText) {
  YAML::Node root;
  try {
    root = YAML::Load(yamlText);  // the first document only
  } catch (const YAML::Exception& e) {
    // Some errors carry no position; for the others the marks count from 0, hence the + 1.
    if (e.mark.is_null()) return base::Fail("{}", e.msg);
    return base::Fail("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return base::Fail("{}", e.what());
  }
  Decoder d;
  Config c;
  // Node access in yaml-cpp can throw too, so the walk has its own handler and no exception of
  // that library leaves this function.
  try {
    c = d.Document(root);
  } catch (const YAML::Exception& e) {
    return base::Fail("{}", e.msg);
  }
  // A peer of the list without its own AS takes bgp.peer_as; with neither it could never
  // announce, so the file is refused.
  for (std::size_t i = 0; i < c.Bgp.Peers.size(); ++i) {
    auto& peer = c.Bgp.Peers[i];
    // Done after the walk because peer_as may follow peers in the file. With bgp.peer_as 65001, a
    // peer without an AS gets 65001 and one with 65002 keeps it. An explicit or refused value is 0
    // as well and is treated as missing.
    if (peer.PeerAS != 0) continue;
    peer.PeerAS = c.Bgp.PeerAS;
    if (peer.PeerAS == 0) d.refusals.push_back(fmt::format("bgp.peers[{}]: peer_as missing", i));
  }
  if (!d.refusals.empty()) {
    std::string msg = "unmarshal errors:";
    for (const auto& r : d.refusals) msg += "\n  " + r;
    // Passed as an argument, not as the format, because refusals quote text from the file that may
    // contain braces.
    return base::Fail("{}", msg);
  }
  return c;
}

}  // namespace config
