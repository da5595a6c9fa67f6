#pragma once
// An answer of the control API as a plain value, and the one error form every 4xx/5xx uses.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// About this much of a streamed body is rendered and written at a time.
inline constexpr std::size_t kStreamPiece = 64 * 1024;

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body too large to hold whole, produced piece by piece: each call appends about
  // kStreamPiece bytes to `out` and returns false once the body is complete. When set it
  // replaces `body` and the answer goes out in chunked transfer encoding (to an HTTP/1.0
  // client unframed, the connection closed at its end).
  std::function<bool(std::string& out)> stream;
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
