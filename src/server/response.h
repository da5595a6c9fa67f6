#pragma once
// An answer of the control API as a plain value, and the one error form every 4xx/5xx uses.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Ask the transport to close the connection after this answer.
  bool close = false;

  // The value of header `name` (exact name), or the empty text.
  std::string Header(std::string_view name) const;
};

// Status, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and a
// body of the message followed by one newline.
Response ErrorResponse(unsigned status, std::string_view message);
// 404 "404 page not found" in the error form.
Response NotFoundResponse();

}  // namespace server
