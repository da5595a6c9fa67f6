// Fuzz target: the host state journal, which a later run reads as outside input. Whatever the
// bytes, the parser returns; the header's boot and namespace and the entries it takes write back
// to a text that reads back to the same, and percent-decoding inverts encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controller/host/host_journal.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = controller::ParseJournal(text);
  if (c) {
    std::string again = (c->version == 2 ? controller::JournalHeader(c->boot, c->netns)
                                         : std::string(controller::kJournalHeader)) +
                        "\n";
    for (const auto& [key, e] : c->live) {
      Require(key == e.Key());
      again += controller::AddRecord(e);
    }
    auto back = controller::ParseJournal(again);
    Require(back && back->refused.empty() && !back->tornTail);
    Require(back->live.size() == c->live.size());
    Require(back->version == c->version && back->boot == c->boot && back->netns == c->netns);
    for (const auto& [key, e] : c->live) Require(back->live.at(key).app == e.app);
  }
  auto dec = controller::PercentDecode(text);
  if (dec) Require(controller::PercentEncode(*dec) == text);
  Require(*controller::PercentDecode(controller::PercentEncode(text)) == text);
  return 0;
}
