#pragma once
// The JSON form of a log line, shared by the levelled logger and the speaker's logger so that
// a log shipper reads one format: one object per line with "time" (RFC 3339 UTC with
// microseconds), "level", "source" (file:line), "msg", then any key=value fields as members.
#include <sys/time.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

using JsonField = std::pair<std::string, std::string>;

// `file` is the call site's path (its last component is written); null gives "???".
// Invalid UTF-8 in any text is replaced, never a reason to lose the line. A field whose key
// repeats one of the line's own keys is renamed "fields.<key>".
std::string FormatJsonLine(std::string_view level, const timeval& now, const char* file, int line,
                           std::string_view msg, const std::vector<JsonField>& fields = {});

}  // namespace logging
