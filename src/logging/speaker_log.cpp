/*
 * Formats the speaker's log lines and writes them to standard error on the calling thread. Write
 * drops a line below g_level and hands the rest to Emit, which picks the JSON, terminal or plain
 * form and sends the finished text under one mutex. The plain and terminal forms sort their own
 * copy of the fields and quote values where needed; the JSON form passes the fields on in the
 * caller's order.
 */
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/quote.h"
#include "logging/json_line.h"
#include "logging/speaker_format.h"

namespace logging::speaker {
namespace {

// Zero point of the terminal form's seconds; a steady clock, so setting the system time does not
// shift them.
const auto kStart = std::chrono::steady_clock::now();
std::atomic<int> g_level{int(Level::Info)};

// Sorts the fields by key; a field that would repeat one of the line's own keys is renamed
// "fields.<key>" so that every key appears once.
void SortByKey(std::vector<Field>& fields) {
  // Renaming comes before the sort, so a field "msg" is placed as "fields.msg", among the keys
  // with f.
  for (Field& f : fields)
    if (f.key == "time" || f.key == "level" || f.key == "msg") f.key = "fields." + f.key;
  // A line has a handful of fields: an insertion sort keeps equal keys in order.
  for (std::size_t i = 1; i < fields.size(); ++i)
    for (std::size_t j = i; j > 0 && fields[j].key < fields[j - 1].key; --j)
      std::swap(fields[j], fields[j - 1]);
}

bool Bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

int Colour(Level l) {
  switch (l) {
    case Level::Debug:
      return 37;  // grey
    case Level::Warning:
      return 33;  // yellow
    case Level::Error:
      return 31;  // red
    default:
      return 36;  // blue
  }
}

// Removes one trailing newline, which FormatPlain would otherwise quote as part of the message; a
// message of just "\n" becomes empty.
std::string_view TrimNewline(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return msg;
}

void Emit(Level l, std::string_view msg, std::vector<Field> fields, std::source_location where) {
  // Asked once, at the first line emitted; redirecting descriptor 2 later does not change the
  // form.
  static const bool terminal = ::isatty(2) == 1;
  std::string line;
  if (CurrentFormat() == Format::Json) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::vector<JsonField> members;
    for (Field& f : fields) members.emplace_back(std::move(f.key), std::move(f.value));
    line = FormatJsonLine(LevelName(l), now, where.file_name(), int(where.line()), msg, members);
  } else if (terminal) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart);
    line = FormatTerminal(l, msg, std::move(fields), long(secs.count()));
  } else {
    line = FormatPlain(l, msg, std::move(fields), std::time(nullptr));
  }
  static std::mutex* mu = new std::mutex;  // never destroyed: threads may log during exit
  // Held across partial writes, so lines of different threads do not mix. Formatting is already
  // done by now, which keeps the locked part to the write itself.
  std::lock_guard lock(*mu);
  std::string_view data = line;
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of zero bytes, gives up the rest of the line without a report.
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  // Reached only by a Level cast from a number outside the enumerators.
  return "unknown";
}

std::string FormatValue(std::string_view v) {
  // An empty value passes too, and is written as "key=" with nothing after it.
  if (std::all_of(v.begin(), v.end(), Bare)) return std::string(v);
  return base::GoQuote(v);
}

std::string Rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign was taken off first, so the divisions work on a positive offset: -12600 seconds gives
  // "-03:30".
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string FormatPlain(Level l, std::string_view msg, std::vector<Field> fields, std::time_t now) {
  SortByKey(fields);
  msg = TrimNewline(msg);
  // The colons of the time are outside the bare set, so it comes out in quotes.
  std::string out = "time=" + FormatValue(Rfc3339(now));
  out += " level=";
  out += LevelName(l);
  if (!msg.empty()) out += " msg=" + FormatValue(msg);
  for (const Field& f : fields) out += " " + f.key + "=" + FormatValue(f.value);
  out += '\n';
  return out;
}

std::string FormatTerminal(Level l, std::string_view msg, std::vector<Field> fields,
                           long secondsSinceStart) {
  SortByKey(fields);
  std::string level(LevelName(l));
  for (char& c : level) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Gives DEBU, INFO, WARN and ERRO. The min matters because resize would pad a shorter name with
  // zero bytes.
  level.resize(std::min<std::size_t>(level.size(), 4));
  int colour = Colour(l);
  // The widths are minimums: 5 seconds shows as [0005], and a message over 44 characters is kept
  // whole. Unlike in FormatPlain, the message is not quoted.
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44} ", colour, level,
                                secondsSinceStart, TrimNewline(msg));
  for (const Field& f : fields)
    out += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, f.key, FormatValue(f.value));
  out += '\n';
  return out;
}

void SetLevel(Level l) {
  g_level.store(int(l));
}
bool Enabled(Level l) {
  return int(l) >= g_level.load(std::memory_order_relaxed);
}

void Write(Level l, std::string_view msg, std::initializer_list<Field> fields,
           std::source_location where) {
  // Tested before the fields are copied into a vector, so a disabled level costs no copy here.
  if (!Enabled(l)) return;
  Emit(l, msg, std::vector<Field>(fields), where);
}

void Write(Level l, std::string_view msg, const std::vector<Field>& fields,
           std::source_location where) {
  if (!Enabled(l)) return;
  Emit(l, msg, fields, where);
}

}  // namespace logging::speaker
