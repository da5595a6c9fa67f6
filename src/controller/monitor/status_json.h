#pragma once
// The status snapshot as the JSON document of /status, written directly (no document tree)
// and piece by piece, so that a document of many apps never sits whole in memory.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "controller/monitor/status.h"

namespace controller {

// The state of that name as /status writes it ("down", "cleanup pending", ...), or nothing.
std::optional<AppState> StateNamed(std::string_view name);
// Every state name, comma-separated, for an error that lists the valid ones.
std::string StateNames();

// Which apps the document lists: those in `state` (all when unset) whose names sort after
// `after`, in name order, at most `limit` of them. When the limit stops the list and more
// follow, the document's "next" names the last app listed, the `after` of the next page.
struct StatusFilter {
  std::optional<AppState> state;
  std::string after;
  std::optional<std::size_t> limit;
};

// {"taken": ..., "apps": [...], "peers": [...], "peers_refreshed": ...[, "next": ...]}; times
// in RFC 3339 UTC.
class StatusDocument {
 public:
  explicit StatusDocument(StatusPtr status, StatusFilter filter = {});
  // Appends the next part of the document to `out`, about `bytes` of it (whole apps, so a
  // little more) unless the document ends first; false once the document is complete.
  bool Next(std::string& out, std::size_t bytes);

 private:
  enum class Stage { Head, Apps, Tail, Done };
  StatusPtr status_;
  StatusFilter filter_;
  Stage stage_ = Stage::Head;
  std::size_t at_ = 0;      // the next app to consider
  std::size_t listed_ = 0;  // apps written so far
  const AppStatus* last_ = nullptr;
  bool more_ = false;  // the limit stopped the list before a matching app
};

// The whole document at once.
std::string StatusJson(const StatusSnapshot& s, const StatusFilter& filter = {});
// One app's object, as it stands in "apps".
std::string AppStatusJson(const AppStatus& a);

}  // namespace controller
