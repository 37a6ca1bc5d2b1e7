// Helpers for tests that run in the private namespace of tests/netns-run.
#pragma once

#include <string>

namespace npc::test {

// Runs a shell command; returns its exit status (-1 when it could not run).
int Sh(const std::string& cmd);
// Applies an nftables ruleset text (nft -f -); true on success.
bool Nft(const std::string& rules);
// Replaces /etc/hosts, for this namespace only, with the given text (a bind
// mount in the private mount namespace), and points the resolver at a local
// address where nothing answers, so other names fail at once. False outside
// a private namespace.
bool UseHostsFile(const std::string& text);

}  // namespace npc::test
