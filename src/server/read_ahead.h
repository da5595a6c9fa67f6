#pragma once
// A streamed body rendered one piece ahead on a thread of its own, so that the next piece is
// made while the previous one is written: for a large document the rendering and the socket's
// writes then overlap instead of taking turns on the serve loop's thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace server {

using PieceSource = std::function<bool(std::string& out)>;

// The same pieces as `next`, in the same order (Response::stream's contract). The first piece
// is rendered by the caller; the thread starts only when more follow and fewer than `most`
// read-ahead threads counted by `running` are going (else the pieces are rendered inline). A
// rendering error reaches the caller at the piece it would have come with. Dropping the
// source stops the thread after the piece it is making.
PieceSource ReadAhead(PieceSource next, std::shared_ptr<std::atomic<std::size_t>> running,
                      std::size_t most);

}  // namespace server
