#pragma once
// The two line forms of the BGP speaker's own logger.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace logging::speaker {

// "debug", "info", "warning" or "error".
std::string_view LevelName(Level l);

// A value as written after "key=": bare when it holds only letters, digits and - . / @ ^ _ +,
// otherwise in double quotes with backslash escapes.
std::string FormatValue(std::string_view v);

// RFC 3339 local time with the zone offset: 2022-05-12T18:57:47+02:00 ("Z" for UTC).
std::string Rfc3339(std::time_t t);

// The form for a standard error that is not a terminal:
// time=... level=info msg=... key=value ..., fields sorted by key, msg left out when empty.
std::string FormatPlain(Level l, std::string_view msg, std::vector<Field> fields, std::time_t now);

// The form for a terminal: coloured level cut to four letters, [%04d] whole seconds since the
// start, the message padded to 44 characters, then the fields.
std::string FormatTerminal(Level l, std::string_view msg, std::vector<Field> fields,
                           long secondsSinceStart);

}  // namespace logging::speaker
