#pragma once
// The logger writes to standard error; the test main points descriptor 2 at a file so tests
// can read back what the manager logged.
#include <chrono>
#include <string>
#include <vector>

namespace testlog {

// Byte offset of the log's end: what a test logs comes after it.
std::size_t Mark();
// Lines logged since `mark`.
std::vector<std::string> LinesSince(std::size_t mark);
// Lines since `mark` that contain `text`.
int Count(std::size_t mark, const std::string& text);
// Waits (bounded) until `text` appears `n` times after `mark`.
bool WaitCount(std::size_t mark, const std::string& text, int n,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// The severity letter (I, W, E) of the first line after `mark` that contains `text`, or 0.
char SeverityOf(std::size_t mark, const std::string& text);
// The message (text after "] ") of the lines since `mark`.
std::vector<std::string> MessagesSince(std::size_t mark);

}  // namespace testlog
