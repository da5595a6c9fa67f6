#pragma once
// The text forms of the levelled logger: the line header, the log file names and the header
// lines that open every log file. Pure functions, so they can be tested with fixed times.
#include <sys/time.h>

#include <ctime>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace logging {

// "INFO", "WARNING", "ERROR" or "FATAL".
std::string_view SeverityName(Severity s);

// The header of a line: "I0512 18:57:47.000123    4242 file.cpp:88] ". `file` is the call
// site's path (its last component is written); null gives "???" with line 1.
std::string FormatLineHeader(Severity s, const timeval& now, int pid, const char* file, int line);

// A complete line: header, message, and a newline unless the message ends with one.
std::string FormatLine(Severity s, const timeval& now, int pid, const char* file, int line,
                       std::string_view msg);

// "prog.host.user.log.SEVERITY.20220512-185747.4242".
std::string LogFileName(std::string_view program, std::string_view host, std::string_view user,
                        Severity s, const std::tm& created, int pid);

// The four lines written at the top of every log file.
std::string LogFileHeader(const std::tm& created, std::string_view host);

// The last path component of a source file path.
std::string_view BaseName(std::string_view path);

}  // namespace logging
