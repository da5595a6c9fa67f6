/*
 * Writes a status snapshot, or a single app's record, as compact JSON appended to a string.
 * StatusDocument goes through the stages head, apps and tail, and keeps its place between calls to
 * Next, so a large document can be produced in portions. JsonOut does the low-level writing and
 * tracks only whether a comma is due; matching the brackets is left to its callers. The writers
 * for apps, monitors and peers fix the order of the keys.
 */
#include "controller/monitor/status_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace controller {
namespace {

// StateNamed and StateNames both walk this list, so a new state must be added here to be accepted
// and listed by name.
constexpr std::array kStates = {AppState::Down,     AppState::Up,      AppState::Degraded,
                                AppState::Draining, AppState::Drained, AppState::CleanupPending,
                                AppState::Removed};

// Compact JSON appended to a buffer, in the form nlohmann's dump writes it: texts escaped as
// it escapes them (invalid UTF-8 from names, reasons and commands replaced, never a reason to
// fail the document), numbers as it formats them.
class JsonOut {
 public:
  // `comma`: a value stands before the writer's first one.
  explicit JsonOut(std::string& out, bool comma = false) : out_(out), comma_(comma) {}

  JsonOut& Open(char c) {
    Sep();
    out_ += c;
    // Open and the key writers clear the flag, while values and Close set it. So {, key a, 1, key
    // b comes out as {"a":1,"b": with the one comma where it belongs.
    comma_ = false;
    return *this;
  }
  JsonOut& Close(char c) {
    // No separator is considered here, so an empty list closes as [] and no comma trails the last
    // element.
    out_ += c;
    comma_ = true;
    return *this;
  }
  // A key of the document's own: letters and underscores, nothing to escape.
  JsonOut& Key(std::string_view k) {
    // The separator, the quoted key and the colon in one append: keys are short.
    char text[48];
    // The 4 covers the comma, two quotes and the colon: a key of 44 characters just fills the
    // buffer, and a longer one is appended in pieces.
    if (k.size() > sizeof text - 4) {
      Sep();
      out_ += '"';
      out_ += k;
      out_ += "\":";
    } else {
      std::size_t n = 0;
      if (comma_) text[n++] = ',';
      text[n++] = '"';
      std::copy(k.begin(), k.end(), text + n);
      n += k.size();
      text[n++] = '"';
      text[n++] = ':';
      out_.append(text, n);
    }
    comma_ = false;
    return *this;
  }
  // A key from outside (a monitor kind).
  JsonOut& KeyText(std::string_view k) {
    Sep();
    Text(k);
    out_ += ':';
    comma_ = false;
    return *this;
  }
  JsonOut& Str(std::string_view s) {
    Sep();
    Text(s);
    comma_ = true;
    return *this;
  }
  // RFC 3339 UTC to the second, as "2027-01-02T04:30:05Z".
  JsonOut& Time(WallClock::time_point t) {
    using namespace std::chrono;
    Sep();
    const auto ms = time_point_cast<milliseconds>(t);
    // floor goes to the earlier day even before 1970, so the time of day left over is not
    // negative.
    const auto day = floor<days>(ms);
    const year_month_day ymd(day);
    const hh_mm_ss tod(ms - day);
    char text[] = "\"0000-00-00T00:00:00Z\"";
    // Fills in the digits from right to left over the zeros of the template: month 3 at offset 6
    // puts 3 at 7 and 0 at 6. Only the last `width` digits are kept, so the form holds for years 0
    // to 9999.
    auto put = [&](std::size_t at, unsigned v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) text[at + std::size_t(i)] = char('0' + v % 10);
    };
    put(1, unsigned(int(ymd.year())), 4);
    put(6, unsigned(ymd.month()), 2);
    put(9, unsigned(ymd.day()), 2);
    put(12, unsigned(tod.hours().count()), 2);
    put(15, unsigned(tod.minutes().count()), 2);
    put(18, unsigned(tod.seconds().count()), 2);
    // One less than the array's size, to leave out the terminating NUL.
    out_.append(text, sizeof text - 1);
    comma_ = true;
    return *this;
  }
  template <class Int>
  JsonOut& Num(Int n) {
    Sep();
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, n).ptr;
    out_.append(text, std::size_t(end - text));
    comma_ = true;
    return *this;
  }
  // As the library's dump writes a number: its shortest round-trip digits, "null" when not
  // finite; without building a value and a string for each.
  JsonOut& Real(double d) {
    Sep();
    // Tested first because JSON has no infinity or NaN and the library's to_chars accepts only
    // finite numbers.
    if (!std::isfinite(d)) {
      out_ += "null";
    } else {
      char text[64];
      char* end = nlohmann::detail::to_chars(text, text + sizeof text, d);
      out_.append(text, std::size_t(end - text));
    }
    comma_ = true;
    return *this;
  }
  JsonOut& Bool(bool b) {
    Sep();
    out_ += b ? "true" : "false";
    comma_ = true;
    return *this;
  }
  JsonOut& Null() {
    Sep();
    out_ += "null";
    comma_ = true;
    return *this;
  }
  JsonOut& StrList(const std::vector<std::string>& items) {
    Open('[');
    for (const auto& s : items) Str(s);
    return Close(']');
  }

 private:
  void Sep() {
    if (comma_) out_ += ',';
  }
  void Text(std::string_view s) {
    // Remembered so that everything written for this text, the opening quote included, can be cut
    // off again if a byte beyond ASCII turns up.
    const std::size_t start = out_.size();
    out_ += '"';
    std::size_t plain = 0;  // the start of the run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if ((unsigned char)c >= 0x80) {
        // Beyond ASCII: validated (and repaired) as UTF-8 by the library itself.
        out_.resize(start);
        // The library's dump adds its own quotes and handles the whole text from the start, so
        // nothing is left to write after it.
        out_ += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      // A byte that needs no escape only extends the pending run; it is copied with the whole run
      // at the next escape or at the end.
      if ((unsigned char)c >= 0x20 && c != '"' && c != '\\') continue;
      // For a"b this appends a, then the escaped quote, and the run restarts at index 2; the
      // append after the loop adds b.
      out_.append(s, plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          fmt::format_to(std::back_inserter(out_), "\\u{:04x}", unsigned(c));
      }
    }
    out_.append(s, plain, s.size() - plain);
    out_ += '"';
  }

  std::string& out_;
  bool comma_;
};

void OptionalTime(JsonOut& j, const std::optional<WallClock::time_point>& t) {
  if (t) {
    j.Time(*t);
  } else {
    j.Null();
  }
}

void WriteMonitors(JsonOut& j, const std::vector<MonitorStatus>& checks, const Monitors& defs) {
  j.Open('[');
  // Results and definitions are paired by index, and the loop ends with the shorter list, so
  // neither is read past its end.
  for (std::size_t i = 0; i < checks.size() && i < defs.size(); ++i) {
    const MonitorStatus& m = checks[i];
    const Monitor& def = *defs[i];
    j.Open('{').Key("kind").Str(String(def.Type)).Key("monitor").Str(def.String());
    j.Key("checked").Bool(m.checked);
    // Before the first check there is no result to show, so these keys are left out rather than
    // filled with defaults.
    if (m.checked) {
      j.Key("pass").Bool(m.pass).Key("reason").Str(m.reason);
      j.Key("last_check").Time(m.lastCheck);
      // Fractions of a millisecond are kept: 1,500,000 ns is written as 1.5.
      j.Key("duration_ms").Real(std::chrono::duration<double, std::milli>(m.lastDuration).count());
    }
    j.Close('}');
  }
  j.Close(']');
}

void WriteApp(std::string& out, const AppStatus& a) {
  const std::string vip = a.vip();
  // Starts with no comma due, so the object can stand alone; between the apps of a list, Next
  // writes the comma.
  JsonOut j(out);
  j.Open('{');
  j.Key("name").Str(a.name()).Key("vip").Str(vip).Key("source").Str(a.source());
  j.Key("state").Str(StateName(a.state)).Key("since").Time(a.since);
  j.Key("reason").Str(a.reason).Key("rise").Num(a.rise).Key("fall").Num(a.fall);
  j.Key("consecutive_passes").Num(a.consecutivePasses);
  j.Key("consecutive_failures").Num(a.consecutiveFailures);
  j.Key("last_check");
  OptionalTime(j, a.lastCheck);
  j.Key("monitors");
  WriteMonitors(j, a.monitors, a.app->Monitors);
  // Decided by the definition, not the results: an app without degraded monitors has no such key
  // at all.
  if (!a.app->DegradedMonitors.empty()) {
    j.Key("degraded_monitors");
    WriteMonitors(j, a.degradedMonitors, a.app->DegradedMonitors);
  }
  j.Key("announced_to").StrList(a.announcedTo);
  j.Key("graceful_shutdown").Bool(a.gracefulShutdown);
  j.Key("loopback");
  if (a.loopbackHeld) {
    j.Str(vip);
  } else {
    j.Null();
  }
  j.Key("nat_rules").StrList(a.natRules);
  j.Key("drain").Open('{').Key("requested").Bool(a.drainRequested);
  j.Key("file").Str(a.app->DrainFile).Key("file_present").Bool(a.drainFilePresent).Close('}');
  j.Key("counters").Open('{').Key("checks").Open('{');
  // With no counters yet this leaves an empty object.
  for (const auto& [kind, c] : a.counters.checksByKind)
    j.KeyText(kind).Open('{').Key("pass").Num(c.pass).Key("fail").Num(c.fail).Close('}');
  j.Close('}');
  j.Key("announcements").Num(a.counters.announcements);
  j.Key("withdrawals").Num(a.counters.withdrawals);
  j.Key("host_command_failures").Num(a.counters.hostCommandFailures);
  j.Close('}').Close('}');
}

void WritePeers(JsonOut& j, const std::vector<PeerStatus>& peers) {
  j.Open('[');
  for (const auto& p : peers) {
    j.Open('{').Key("address").Str(p.address).Key("as").Num(p.as).Key("state").Str(p.state);
    j.Key("uptime_seconds");
    // Null tells a peer without an established session from one that came up within the last
    // second, which shows 0.
    if (p.uptime) {
      j.Num(p.uptime->count());
    } else {
      j.Null();
    }
    j.Key("last_error").Str(p.lastError).Key("prefixes_sent").Num(p.prefixesSent);
    j.Key("updates_sent").Num(p.updatesSent).Key("updates_received").Num(p.updatesReceived);
    j.Key("notifications_sent").Num(p.notificationsSent);
    j.Key("notifications_received").Num(p.notificationsReceived);
    j.Key("flaps").Num(p.flaps).Key("bfd");
    if (p.bfdState.empty()) {
      j.Null();
    } else {
      j.Str(p.bfdState);
    }
    j.Close('}');
  }
  j.Close(']');
}

}  // namespace

std::optional<AppState> StateNamed(std::string_view name) {
  // The match is exact, case and the space in "cleanup pending" included; a text that matches no
  // state gives nullopt.
  for (AppState s : kStates)
    if (StateName(s) == name) return s;
  return std::nullopt;
}

std::string StateNames() {
  std::string out;
  for (AppState s : kStates) {
    if (!out.empty()) out += ", ";
    out += StateName(s);
  }
  return out;
}

StatusDocument::StatusDocument(StatusPtr status, StatusFilter filter)
    : status_(std::move(status)), filter_(std::move(filter)) {
  const auto& apps = status_->apps;
  if (!filter_.after.empty()) {
    // Starts at the first name strictly greater than `after`: with apps a, b, c and `after` b, at_
    // is 2. The named app need not exist any more, so paging continues even if it was removed in
    // between.
    at_ = std::size_t(std::upper_bound(apps.begin(), apps.end(), filter_.after,
                                       [](const std::string& name, const auto& app) {
                                         return name < app->name();
                                       }) -
                      apps.begin());
  }
}

// Appends the next portion and returns true while another call is needed, false once the document
// is complete; a call after that appends nothing. `bytes` is a threshold, not a cap: it is checked
// after each whole app, so a portion can exceed it by most of a record, and the tail is written
// without a check.
bool StatusDocument::Next(std::string& out, std::size_t bytes) {
  const std::size_t start = out.size();
  const auto& apps = status_->apps;
  if (stage_ == Stage::Head) {
    JsonOut j(out);
    j.Open('{').Key("taken").Time(status_->taken);
    // Written directly because the writer ends with this block; from here stage_ and listed_ keep
    // track of the open array.
    out += ",\"apps\":[";
    stage_ = Stage::Apps;
  }
  while (stage_ == Stage::Apps) {
    if (at_ >= apps.size()) {
      stage_ = Stage::Tail;
      break;
    }
    const AppStatus& a = *apps[at_++];
    // Skipped before the limit is looked at, so only matching apps count towards it.
    if (filter_.state && a.state != *filter_.state) continue;
    // Tested only when a further match is in hand, so more_ means another page has something in
    // it. With limit 2 and matches a, b, c, the loop stops at c and "next" is b; with just a and b
    // there is no "next".
    if (filter_.limit && listed_ >= *filter_.limit) {
      more_ = true;
      stage_ = Stage::Tail;
      break;
    }
    if (listed_++ > 0) out += ',';
    WriteApp(out, a);
    // Points into the snapshot, which status_ refers to for as long as the document needs it, so
    // the name is still there when a later call writes the tail.
    last_ = &a;
    if (out.size() - start >= bytes) return true;
  }
  if (stage_ == Stage::Tail) {
    out += ']';
    // The apps array stands before the writer's first key, so a comma is due.
    JsonOut j(out, true);
    j.Key("peers");
    WritePeers(j, status_->peers);
    j.Key("peers_refreshed");
    OptionalTime(j, status_->peersRefreshed);
    // The name to pass as `after` for the following page. A limit of 0 lists no app, so there is
    // no name to give.
    if (more_ && last_) j.Key("next").Str(last_->name());
    j.Close('}');
    stage_ = Stage::Done;
  }
  return false;
}

std::string StatusJson(const StatusSnapshot& s, const StatusFilter& filter) {
  std::string out;
  // The snapshot outlives the document: an owner-less pointer to it.
  StatusDocument doc(StatusPtr(StatusPtr(), &s), filter);
  // No output reaches this size, so the first call writes the whole document and the loop body has
  // nothing to do.
  while (doc.Next(out, std::size_t(-1))) {
  }
  return out;
}

// Gives the same object that the app has in the full document's list, as both come from WriteApp.
std::string AppStatusJson(const AppStatus& a) {
  std::string out;
  WriteApp(out, a);
  return out;
}

}  // namespace controller
