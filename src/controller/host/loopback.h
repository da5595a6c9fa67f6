#pragma once
// VIP addresses on the loopback device, each under a label naming its app, set through
// rtnetlink (no process per address).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

struct AddressRequest;

// "lo:" plus the name, cut to 15 bytes.
std::string loopbackLabel(const std::string& name);

// The agent's loopback addresses, all through one netlink socket kept open between calls
// (opened on first use, in the network namespace of that moment, and again after an error):
// an address change on the announce path skips the socket's set-up and lo's lookup.
// Thread-safe.
class LoopbackAddresses {
 public:
  LoopbackAddresses();
  ~LoopbackAddresses();
  // Deletes an earlier binding of the prefix first, whatever its label.
  base::Result<void> Add(const std::string& name, const base::IPPrefix& addr);
  base::Result<void> Delete(const base::IPPrefix& addr);
  // Add without the delete first, for addresses known not to be bound: at thousands of
  // addresses on lo the kernel's search for one to delete costs more than the add.
  base::Result<void> AddUnbound(const std::string& name, const base::IPPrefix& addr);
  // The same for many addresses in one netlink exchange (start-up, shutdown, reload): result
  // i belongs to item i, with the message the single call would give.
  std::vector<base::Result<void>> AddAll(
      const std::vector<std::pair<std::string, base::IPPrefix>>& items);
  std::vector<base::Result<void>> AddAllUnbound(
      const std::vector<std::pair<std::string, base::IPPrefix>>& items);
  std::vector<base::Result<void>> DeleteAll(const std::vector<base::IPPrefix>& addrs);

 private:
  // The requests' results; a socket that cannot be used fails every one of them alike.
  std::vector<base::Result<void>> run(const std::vector<AddressRequest>& reqs);
  // The adds, each preceded by a delete that clears an earlier binding of the prefix under
  // whatever label it had (the delete's own answer does not matter) when `deleteFirst`.
  std::vector<base::Result<void>> add(
      const std::vector<std::pair<std::string, base::IPPrefix>>& items, bool deleteFirst);
  struct Socket;
  std::unique_ptr<Socket> sock_;
};

}  // namespace controller
