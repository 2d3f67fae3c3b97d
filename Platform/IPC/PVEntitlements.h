#pragma once
// Entitlements of peers: what a connected process may ask of a privileged service. They come only from
// policy files of the device, never from the peer: "$ROOT/etc/vantaged/entitlements.plist" and every
// "*.plist" in "$ROOT/etc/vantaged/entitlements.d/" (read in name order at each query).
//
// A policy file is a property list (XML or binary):
//   {"Rules": [{"User": "mobile" | "UserID": 501, "Executable": "/usr/libexec/app",
//               "Entitlements": {"com.veltrix.some.entitlement": true, ...}}, ...]}
// A rule applies to a peer whose effective user and canonical executable path (as captured when it
// connected) are the rule's; the rule's path must itself be canonical. Only a boolean true grants.
//
// Fail closed: the files and their two directories must be owned by root or by the daemon's own effective
// user (the test roots of an unprivileged run), be no symbolic link, and be writable by no group or other
// user; a file must be a regular file of at most 256 KiB. A file or directory that is unsafe, unreadable
// or malformed (including one malformed rule) makes every query fail with an error: nothing is granted
// while the policy may be tampered with. A peer without a known executable gets no value. Where two rules
// give the same entitlement, any value other than true wins over true. Any thread.
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"
#include "Platform/IPC/PVIPCPeer.h"

#include <string>

namespace PVEntitlements {
constexpr size_t kMaxPolicyFileBytes = size_t(256) << 10;

std::string policyFilePath();      // $ROOT/etc/vantaged/entitlements.plist
std::string policyDirectoryPath(); // $ROOT/etc/vantaged/entitlements.d

// The value the policy gives the entitlement for peer: null when no rule gives one; null with error set
// when the policy cannot be trusted or read.
PVTypeRef copyValue(const PVIPCPeerIdentity& peer, const std::string& entitlement, PVError* error = nullptr);
} // namespace PVEntitlements
