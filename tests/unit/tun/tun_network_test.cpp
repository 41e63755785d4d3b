/*
 * Drives TunNetwork's route and DNS steps against doubles: a resolver and a route table scripted
 * by their fields, a runner that records each command with its timeout, and a counting adapter
 * keeper. Tests call the steps in session order, then compare the recorded commands and the state
 * the network remembers. Other tests cover the warnings when an address or gateway is missing,
 * cleanup of an untouched network, the on-disk undo journal and the prefix-to-mask table.
 */
#include "corvane/engine/tun/tun_network.h"

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <filesystem>

#include "captured_diagnostics.h"
#include "corvane/engine/restore_undo.h"
#include "corvane/platform/platform.h"
#include "journal_doubles.h"
#include "network_doubles.h"
#include "test_environment.h"

namespace corvane::tun {
namespace {

using platform::Ipv4Route;

// A host missing from answers yields an empty string, which the tests use as an unresolvable host;
// the port methods return fixed values that play no part here.
class ScriptedResolver final : public platform::Sockets {
 public:
  std::string ResolveFirstIPv4(std::string_view host) override {
    const auto found = answers.find(std::string(host));
    return found == answers.end() ? std::string() : found->second;
  }
  bool IsLoopbackPortAvailable(std::uint16_t) override { return true; }
  std::uint16_t FindFreeLoopbackPort() override { return 0; }
  std::map<std::string, std::string> answers;
};

// Reports one default route through gateway_octets, or none when gateway is empty, which is how
// tests simulate a machine without a gateway; lookups counts the calls so a test can see that the
// gateway is cached.
class ScriptedRoutes final : public platform::RouteTable {
 public:
  std::vector<Ipv4Route> Ipv4Routes() override {
    ++lookups;
    if (gateway.empty()) return {};
    return {Ipv4Route{{0, 0, 0, 0}, 0, gateway_octets, 10}};
  }
  std::string gateway = "192.168.1.1";
  platform::Ipv4Address gateway_octets{192, 168, 1, 1};
  int lookups = 0;
};

class TunNetworkTest : public ::testing::Test {
 protected:
  // network_ is declared after the doubles it takes by reference, so they are built first.
  // same.example.org shares the server's address, to show that a duplicate address gets no second
  // route.
  TunNetworkTest() : network_({tools_, resolver_, routes_, keeper_}) {
    resolver_.answers = {{"vpn.example.org", "203.0.113.10"},
                         {"panel.example.org", "198.51.100.4"},
                         {"same.example.org", "203.0.113.10"}};
  }
  std::vector<std::string> Commands() { return tools_.CommandLines(); }

  platform::RecordingCommandRunner tools_;
  ScriptedResolver resolver_;
  ScriptedRoutes routes_;
  testing::CountingAdapterKeeper keeper_;
  TunNetwork network_;
  testing::CapturedDiagnostics diagnostics_;
};

const std::string kConfig =
    R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "vpn.example.org"}]}}]})";

TEST_F(TunNetworkTest, AServerSessionFromStartToCleanup) {
  network_.SetMeta("panel.example.org",
                   {"10.0.0.0/8", "192.168.1.10", "172.16.0.0/12", "lan.example/24",
                    "1.2.3.4; route delete 0.0.0.0", "10.1.0.0/16", "10.2.2.0/24", "5.5.5.5/32"});
  network_.EnableAdapter();
  network_.SetAdapterAddress();
  network_.AddServerBypassRoutes(kConfig);
  // PanelHost() returns the host given to SetMeta, so the next call repeats it and only one route
  // results. same.example.org resolves to the server address, which is already routed, so it adds
  // nothing.
  network_.AddAppBypassRoute(network_.PanelHost());
  network_.AddAppBypassRoute("panel.example.org");  // once only
  network_.AddAppBypassRoute("same.example.org");   // the server's own address
  network_.AddLanBypassRoutes();
  network_.AddDefaultRoute();
  network_.ConfigureTunDns();
  EXPECT_EQ(network_.ServerIp(), "203.0.113.10");
  EXPECT_EQ(network_.BypassRouteIps(), std::vector<std::string>{"198.51.100.4"});
  EXPECT_EQ(routes_.lookups, 1) << "the gateway is looked up once and remembered";
  network_.CleanupNetwork();

  const std::vector<std::string> expected = {
      "netsh interface set interface name=\"Corvane\" admin=ENABLED",
      "netsh interface ip set address name=\"Corvane\" source=static addr=10.0.85.2 "
      "mask=255.255.255.0 gateway=none",
      "route DELETE 203.0.113.10",
      "route ADD 203.0.113.10 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 8.8.8.8",
      "route DELETE 1.1.1.1",
      "route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route ADD 1.1.1.1 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 198.51.100.4",
      "route ADD 198.51.100.4 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 10.0.0.0",
      "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1",
      "route DELETE 192.168.1.10",
      "route ADD 192.168.1.10 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 172.16.0.0",
      "route ADD 172.16.0.0 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 10.1.0.0",
      "route ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1",
      "route DELETE 10.2.2.0",
      "route ADD 10.2.2.0 MASK 255.255.255.0 192.168.1.1 METRIC 1",
      "route DELETE 5.5.5.5",
      "route ADD 5.5.5.5 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1",
      "netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active",
      "netsh interface ipv4 set dns name=\"Corvane\" static 8.8.8.8 primary validate=no",
      "netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no",
      // cleanup: both default routes, server, panel, the subnets, both DNS routes, DNS servers
      "netsh interface ipv6 delete route ::/0 \"Corvane\" store=active",
      "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"",
      "route DELETE 203.0.113.10",
      "route DELETE 198.51.100.4",
      "route DELETE 10.0.0.0",
      "route DELETE 192.168.1.10",
      "route DELETE 172.16.0.0",
      "route DELETE 10.1.0.0",
      "route DELETE 10.2.2.0",
      "route DELETE 5.5.5.5",
      "route DELETE 8.8.8.8",
      "route DELETE 1.1.1.1",
      "netsh interface ipv4 delete dns name=\"Corvane\" all",
  };
  EXPECT_EQ(Commands(), expected);
  // Timeouts are in milliseconds: 10 s for enabling the adapter and 15 s for every other command.
  for (const auto& entry : tools_.Entries()) {
    EXPECT_EQ(entry.timeout.count(),
              entry.command_line.find("admin=ENABLED") != std::string::npos ? 10000 : 15000)
        << entry.command_line;
  }
  // A bare cleanup below also counts one ensure, so none of the setup steps in this session called
  // it.
  EXPECT_EQ(keeper_.ensures, 1);
  EXPECT_EQ(network_.ServerIp(), "");
  EXPECT_TRUE(network_.BypassRouteIps().empty());
  EXPECT_TRUE(network_.BypassSubnetAddresses().empty());
  EXPECT_EQ(network_.DefaultGatewayValue(), "");
  EXPECT_EQ(network_.PanelHost(), "");
}

// Each case breaks one input: the config has no server address, the resolver lacks the host, or
// there is no default gateway. The warning is the last line, and neither the server route nor the
// DNS server routes are added.
TEST_F(TunNetworkTest, ServerRouteWarningsSkipTheDnsRoutes) {
  struct Case {
    std::string config;
    std::string gateway;
    std::string warning;
  } cases[] = {
      {"{}", "192.168.1.1", "VPN Service: WARNING - Could not extract server address from config"},
      {R"({"outbounds": [{"address": "nowhere.example"}]})", "192.168.1.1",
       "VPN Service: WARNING - Could not resolve server address"},
      {kConfig, "", "VPN Service: WARNING - Could not find default gateway for bypass route"},
  };
  for (const Case& c : cases) {
    // network_ is shared by the cases, so the recording is cleared and the gateway is set for each
    // case.
    tools_.Clear();
    routes_.gateway = c.gateway;
    testing::CapturedDiagnostics diagnostics;
    network_.AddServerBypassRoutes(c.config);
    EXPECT_EQ(diagnostics.Lines().back(), c.warning);
    for (const std::string& command : Commands()) {
      // rfind at position 0 is a prefix test.
      EXPECT_EQ(command.rfind("route ADD", 0), std::string::npos) << command;
    }
  }
}

TEST_F(TunNetworkTest, PanelAndSubnetRoutesNeedAGateway) {
  routes_.gateway = "";
  network_.SetMeta("", {"10.0.0.0/8"});
  network_.AddAppBypassRoute("panel.example.org");
  network_.AddAppBypassRoute("unresolvable.example");
  network_.AddAppBypassRoute("");
  network_.AddLanBypassRoutes();
  // ipconfig is the table's fallback; no route command runs.
  for (const std::string& command : Commands()) EXPECT_EQ(command, "ipconfig");
  EXPECT_TRUE(network_.BypassRouteIps().empty());
}

// With no server, panel or subnet remembered, cleanup runs only the deletions that do not depend
// on state.
TEST_F(TunNetworkTest, CleanupOfAFreshSessionRunsTheFixedDeletions) {
  network_.CleanupNetwork();
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{
                "netsh interface ipv6 delete route ::/0 \"Corvane\" store=active",
                "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"", "route DELETE 8.8.8.8",
                "route DELETE 1.1.1.1", "netsh interface ipv4 delete dns name=\"Corvane\" all"}));
  EXPECT_EQ(keeper_.ensures, 1);
}

// A session's journal on the disk: each change's undo is there before the change is run, a
// replay of it undoes in the very words of the orderly clean-up, and the clean-up removes it.
TEST_F(TunNetworkTest, TheJournalHoldsEachUndoBeforeItsChange) {
  testing::TempDirectory folder("corvane-tun-journal");
  testing::ScriptedLiveness liveness;
  RestoreJournal journal(platform::DefaultPlatform().files, liveness, folder.Utf8("data"),
                         "tun.journal");
  // Each command, as it runs, finds its undo on the disk already.
  std::vector<std::string> missing_undo;
  // The probe is called for each command as it is issued. It reads the journal from disk and looks
  // for the undo that this command needs. Requiring the trailing newline means the entry must be a
  // complete line, so a longer address with the same prefix does not match.
  testing::ProbingCommandRunner probing(tools_, [&](const std::string& command) {
    const std::string text = testing::ReadWholeFile(journal.Path());
    const auto undone = [&](const std::string& entry) {
      return text.find(entry + "\n") != std::string::npos;
    };
    if (command.rfind("route ADD ", 0) == 0) {
      const std::string address = command.substr(10, command.find(' ', 10) - 10);
      if (!undone("route-delete " + address)) missing_undo.push_back(command);
    } else if (command.find("ip add route 0.0.0.0/0") != std::string::npos) {
      if (!undone("default-route-delete")) missing_undo.push_back(command);
    } else if (command.find("ipv6 add route ::/0") != std::string::npos) {
      if (!undone("ipv6-default-route-delete")) missing_undo.push_back(command);
    } else if (command.find("set dns") != std::string::npos) {
      if (!undone("dns-servers-delete")) missing_undo.push_back(command);
    }
  });
  TunNetwork network({probing, resolver_, routes_, keeper_});
  network.SetRestoreJournal(&journal);
  network.SetMeta("panel.example.org", {"10.0.0.0/8", "lan.example/24"});
  network.EnableAdapter();
  network.SetAdapterAddress();
  network.AddServerBypassRoutes(kConfig);
  network.AddAppBypassRoute(network.PanelHost());
  network.AddLanBypassRoutes();
  network.AddDefaultRoute();
  network.ConfigureTunDns();
  // 16 = enable and address (2) + server delete and add (2) + the DNS server routes deleted and
  // added (4) + panel (2) + subnet (2) + both default routes (2) + both DNS commands (2).
  EXPECT_EQ(Commands().size(), 16u);
  // gtest streams the message only when the check fails, so front() runs only on a non-empty
  // vector.
  EXPECT_TRUE(missing_undo.empty()) << missing_undo.front();
  const std::string text = testing::ReadWholeFile(journal.Path());
  // These are the undo entries after the journal's first line, in the order the changes ran.
  // Enabling and addressing the adapter have no entry, and both DNS commands share one entry.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "route-delete 203.0.113.10\nroute-delete 8.8.8.8\nroute-delete 1.1.1.1\n"
            "route-delete 198.51.100.4\nroute-delete 10.0.0.0\ndefault-route-delete\n"
            "ipv6-default-route-delete\ndns-servers-delete\n");

  // What a replay would run, had the process ended here.
  platform::RecordingCommandRunner replay_tools;
  platform::RecordingSystemProxy proxy;
  std::vector<std::string> replayed;
  for (const UndoEntry& entry : ParseJournal(text).entries) {
    replayed.push_back(ApplyUndo(entry, {replay_tools, proxy}).done);
  }
  tools_.Clear();
  network.CleanupNetwork();
  std::vector<std::string> cleanup = Commands();
  // Replay follows journal order and cleanup follows its own order, so both lists are sorted and
  // compared as multisets.
  std::sort(replayed.begin(), replayed.end());
  std::sort(cleanup.begin(), cleanup.end());
  EXPECT_EQ(replayed, cleanup);
  EXPECT_FALSE(std::filesystem::exists(journal.Path())) << "closed by the orderly clean-up";
}

TEST(MaskForPrefix, KnowsFourPrefixes) {
  const std::pair<const char*, const char*> cases[] = {{"8", "255.0.0.0"},
                                                       {"16", "255.255.0.0"},
                                                       {"24", "255.255.255.0"},
                                                       {"32", "255.255.255.255"},
                                                       {"12", "255.255.255.255"},
                                                       {"", "255.255.255.255"},
                                                       {"x", "255.255.255.255"},
                                                       {"008", "255.0.0.0"},
                                                       {"-8", "255.255.255.255"},
                                                       {"8 ", "255.255.255.255"},
                                                       {"99999999999999999999", "255.255.255.255"}};
  for (const auto& [prefix, mask] : cases) EXPECT_EQ(MaskForPrefix(prefix), mask) << prefix;
}

}  // namespace
}  // namespace corvane::tun
