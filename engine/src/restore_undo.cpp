/*
 * Turns one journaled undo entry into its action. Route and DNS entries become network commands
 * run hidden under the network time limit. A proxy entry clears the system proxy only if it still
 * points at the local proxy, and a temporary-config entry deletes a file only inside the temporary
 * configuration folders. Each outcome is an UndoResult: the first part reports what was done, the
 * second explains a refusal or failure. An entry that needs no action gives an empty result.
 */
#include "corvane/engine/restore_undo.h"

#include "corvane/engine/hidden_commands.h"
#include "corvane/engine/network_probes.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/engine/temporary_configs.h"
#include "corvane/engine/tun/network_commands.h"

namespace corvane {
namespace {

// The command's result is not inspected, so the report names the command run and has no error
// part, whatever the command's exit.
UndoResult Run(platform::CommandRunner& tools, const std::string& command) {
  RunHiddenCommand(tools, command, kNetworkCommandTimeoutMs);
  return {command, {}};
}

// With no file system, or a path that is not a temporary config in one of the folders under
// targets.temp_directory (matched by folder identity), nothing is touched. A journal entry alone
// can never make this delete an arbitrary file.
UndoResult RemoveTemporaryConfig(const std::string& path, const UndoTargets& targets) {
  if (targets.files == nullptr ||
      !IsTemporaryConfigIn(*targets.files, path, targets.temp_directory)) {
    return {{}, "a file outside our temporary configuration folders: " + path};
  }
  switch (targets.files->KindOf(path)) {
    case platform::EntryKind::kAbsent:
      // Already gone: nothing to undo and nothing to report.
      return {};
    case platform::EntryKind::kFile:
      if (targets.files->RemoveFile(path)) return {"temporary configuration deleted: " + path, {}};
      return {{}, "the temporary configuration could not be deleted: " + path};
    case platform::EntryKind::kFolder:
    case platform::EntryKind::kOther:
      break;
  }
  // Folders and other entry kinds are refused and never removed.
  return {{}, "not a plain file: " + path};
}

}  // namespace

UndoResult ApplyUndo(const UndoEntry& entry, const UndoTargets& targets) {
  switch (entry.kind) {
    case UndoEntry::Kind::kDeleteRoute:
      // Entries come from a file: the address is checked again right where it becomes a command.
      if (!IsIPv4Literal(entry.address)) return {{}, "a route entry without an IPv4 address"};
      return Run(targets.tools, tun::DeleteHostRouteCommand(entry.address));
    case UndoEntry::Kind::kDeleteDefaultRoute:
      return Run(targets.tools, tun::kDeleteDefaultRouteCommand);
    case UndoEntry::Kind::kDeleteIpv6DefaultRoute:
      return Run(targets.tools, tun::kDeleteIpv6DefaultRouteCommand);
    case UndoEntry::Kind::kDeleteDnsServers:
      return Run(targets.tools, tun::kDeleteDnsServersCommand);
    case UndoEntry::Kind::kClearSystemProxy: {
      // The label used in each message: port 1080, for example, appends ":1080" to the local proxy
      // host.
      const std::string ours =
          std::string(proxy::kLocalProxyHost) + ":" + std::to_string(entry.port);
      switch (proxy::ClearSocksProxyIfOurs(targets.system_proxy, proxy::kLocalProxyHost, entry.port,
                                           entry.previous_proxy)) {
        case proxy::ProxyClear::kCleared:
          return {"system proxy set back to " +
                      proxy::DescribeRestoredSetting(entry.previous_proxy) + " (it pointed at " +
                      ours + ")",
                  {}};
        case proxy::ProxyClear::kChangedSince:
          return {{}, "the system proxy no longer points at " + ours};
        case proxy::ProxyClear::kRefused:
          return {{}, "the system refused to clear the proxy setting pointing at " + ours};
      }
      break;
    }
    case UndoEntry::Kind::kRemoveTemporaryConfig:
      return RemoveTemporaryConfig(entry.path, targets);
  }
  // Reached when the proxy switch falls through or the kind is none of the cases above: an empty
  // result, nothing reported.
  return {};
}

}  // namespace corvane
