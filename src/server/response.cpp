/*
 * Builds answers as plain values, the 404 through the common error form, and finds a header by
 * scanning the list.
 */
#include "server/response.h"

namespace server {

std::string Response::Header(std::string_view name) const {
  // When a name repeats, the first entry wins.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

Response ErrorResponse(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

Response NotFoundResponse() {
  return ErrorResponse(404, "404 page not found");
}

}  // namespace server
