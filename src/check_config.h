#pragma once
// vipagent -check-config: the checks a start and a reload make of a configuration file, without
// starting anything, so that an operator (or the unit's ExecReload) learns every refusal
// before the agent meets it.
#include <string>
#include <vector>

namespace vipagent {

// Every refusal, one message each; empty when the file would start (and reload) cleanly. The
// file's types first: a file that does not decode gives that error alone (it lists every
// refused value). Then the control API (listen address, token file and its mode), exec_user,
// the peers (addresses, timers, TCP-MD5 password files and their modes, BFD) and every app
// (its grammar, the VIP rules against this host's interface addresses and the peers, a session
// to carry it, a local address for its NAT entries, a VIP no other app holds, max_apps).
std::vector<std::string> CheckConfig(const std::string& file);

// Prints "FILE: ok" on standard output, or every refusal on standard error, one per line;
// returns the exit status, 0 or 1.
int RunCheckConfig(const std::string& file);

}  // namespace vipagent
