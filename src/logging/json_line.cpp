/*
 * Builds a JSON log record from a timestamp, level, call site and message, then adds the caller's
 * fields and serialises it as a single line.
 */
#include "logging/json_line.h"

#include <ctime>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logging/line_format.h"

namespace logging {

std::string FormatJsonLine(std::string_view level, const timeval& now, const char* file, int line,
                           std::string_view msg, const std::vector<JsonField>& fields) {
  std::tm t{};
  time_t secs = now.tv_sec;
  gmtime_r(&secs, &t);
  // Drops one trailing newline; further ones stay and are escaped.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  // The ordered type keeps insertion order, so time comes first.
  nlohmann::ordered_json j;
  j["time"] =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, long(now.tv_usec));
  j["level"] = level;
  j["source"] = file ? fmt::format("{}:{}", BaseName(file), line) : std::string("???:1");
  j["msg"] = msg;
  for (const auto& [key, value] : fields) {
    // A field called level becomes fields.level; under its plain name it would overwrite the
    // line's own level.
    const bool own = key == "time" || key == "level" || key == "source" || key == "msg";
    j[own ? "fields." + key : key] = value;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace logging
