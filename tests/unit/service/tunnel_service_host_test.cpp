#include "corvane/service/tunnel_service_host.h"

#include <gtest/gtest.h>

#include <sstream>

#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "corvane/service/ipc_protocol.h"
#include "fake_sessions.h"
#include "ipc_test_endpoint.h"

namespace corvane::service {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
using std::chrono::milliseconds;

class RecordingControl final : public platform::ServiceControl {
 public:
  bool RegisterHandler(std::function<void(platform::ServiceControlCode)> handler) override {
    if (!registration_works) return false;
    std::lock_guard lock(mutex);
    this->handler = std::move(handler);
    return true;
  }
  void Report(const ServiceStatus& status) override {
    std::lock_guard lock(mutex);
    reports.push_back(status);
  }
  std::vector<ServiceStatus> Reports() {
    std::lock_guard lock(mutex);
    return reports;
  }
  bool registration_works = true;
  std::mutex mutex;
  std::function<void(platform::ServiceControlCode)> handler;
  std::vector<ServiceStatus> reports;
};

class ScriptedAdapter final : public AdapterKeeper {
 public:
  bool EnsurePersistentAdapter() override { return works; }
  void ReleaseForVpnSession() override {}
  bool works = true;
};

// Runs the service's main routine with a scripted service manager.
class FakeServiceManager final : public platform::ServiceHost {
 public:
  std::uint32_t Run(const std::string& name,
                    std::function<void(platform::ServiceControl&)> main) override {
    names.push_back(name);
    main(control);
    return 0;
  }
  RecordingControl control;
  std::vector<std::string> names;
};

class TunnelServiceHostTest : public ::testing::Test {
 protected:
  TunnelServiceHostTest()
      : tun_(new testing::ScriptedTunSession()),
        engine_(std::make_unique<testing::ScriptedProxySession>(),
                std::unique_ptr<TunSession>(tun_)),
        endpoint_(testing::UniqueIpcEndpoint()),
        host_(TunnelServiceDependencies{platform::DefaultPlatform().ipc, endpoint_, manager_,
                                        [this]() -> VpnEngine& { return engine_; },
                                        [this]() -> AdapterKeeper& { return adapter_; }, nullptr}) {
  }

  ipc::Exchange Ask(std::uint32_t command) {
    return ipc::ExchangeRequest(platform::DefaultPlatform().ipc, endpoint_, command, "",
                                milliseconds(20000), milliseconds(20000));
  }

  std::mutex log_mutex_;
  std::vector<std::string> log_;
  ScopedTunnelLogSink log_sink_{[this](std::string_view line) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(line);
  }};
  testing::ScriptedTunSession* tun_;
  VpnEngine engine_;
  ScriptedAdapter adapter_;
  FakeServiceManager manager_;
  std::string endpoint_;
  TunnelServiceHost host_;
};

TEST_F(TunnelServiceHostTest, StartsServesAndStopsUnderTheServiceManager) {
  std::thread service([this] { host_.ServiceMain(manager_.control); });
  // Running is reported once the listener is up.
  ASSERT_EQ(Ask(1).reply, "OK");
  ASSERT_EQ(Ask(2 /* start */).reply, "ERR:Missing VPN config.");
  std::string error;
  ASSERT_TRUE(engine_.Start("{}", false, &error));

  std::function<void(platform::ServiceControlCode)> handler;
  {
    std::lock_guard lock(manager_.control.mutex);
    handler = manager_.control.handler;
  }
  ASSERT_TRUE(handler);
  handler(platform::ServiceControlCode::kOther);  // ignored: nothing reported
  EXPECT_EQ(manager_.control.Reports().size(), 2u);
  handler(platform::ServiceControlCode::kStop);
  // The engine is stopped and cleaned up before the handler reports stopped.
  EXPECT_EQ(tun_->stops, 1);
  EXPECT_EQ(tun_->force_stops, 1);
  EXPECT_FALSE(engine_.IsRunning());
  service.join();

  const std::vector<ServiceStatus> expected = {{ServiceState::kStartPending, false, 0, 3000},
                                               {ServiceState::kRunning, true, 0, 0},
                                               {ServiceState::kStopPending, true, 0, 0},
                                               {ServiceState::kStopped, true, 0, 0},
                                               {ServiceState::kStopped, true, 0, 0}};
  EXPECT_EQ(manager_.control.Reports(), expected);
  std::lock_guard lock(log_mutex_);
  EXPECT_EQ(log_.front(), "CorvaneTunnel service starting");
}

TEST_F(TunnelServiceHostTest, AnAdapterFailureIsLoggedAndTheServiceStillRuns) {
  adapter_.works = false;
  std::thread service([this] { host_.ServiceMain(manager_.control); });
  EXPECT_EQ(Ask(1).reply, "OK");
  std::function<void(platform::ServiceControlCode)> handler;
  {
    std::lock_guard lock(manager_.control.mutex);
    handler = manager_.control.handler;
  }
  handler(platform::ServiceControlCode::kStop);
  service.join();
  std::lock_guard lock(log_mutex_);
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[0], "CorvaneTunnel service starting");
  EXPECT_EQ(log_[1], "CorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
}

TEST_F(TunnelServiceHostTest, WithoutAHandlerNothingIsReported) {
  manager_.control.registration_works = false;
  host_.ServiceMain(manager_.control);
  EXPECT_TRUE(manager_.control.Reports().empty());
}

TEST_F(TunnelServiceHostTest, ProgramEntryChoosesConsoleModeOnlyForTheExactSwitch) {
  std::wistringstream no_input;
  std::wostringstream out;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--Console"}, {"x", "--console"}, {"-console"}}) {
    manager_.control.registration_works = false;  // the fake dispatcher returns at once
    EXPECT_EQ(host_.Main(arguments, no_input, out), 0);
  }
  EXPECT_EQ(manager_.names.size(), 4u);
  EXPECT_EQ(manager_.names.front(), "CorvaneTunnel");
  EXPECT_TRUE(out.str().empty());
}

TEST_F(TunnelServiceHostTest, ConsoleModeServesUntilEnterOrTheEndOfInput) {
  std::wistringstream end_of_input;
  std::wostringstream out;
  EXPECT_EQ(host_.Main({"--console"}, end_of_input, out), 0);
  EXPECT_EQ(out.str(), L"Corvane tunnel service (console mode)\nPress Enter to stop...\n");
  EXPECT_TRUE(manager_.names.empty());
  std::lock_guard lock(log_mutex_);
  EXPECT_EQ(log_.front(), "CorvaneTunnel console mode");
}

TEST(TunnelServiceHostDispatcher, ADispatcherFailureIsTheExitCode) {
  class FailingManager final : public platform::ServiceHost {
   public:
    std::uint32_t Run(const std::string&, std::function<void(platform::ServiceControl&)>) override {
      return 1063;
    }
  } manager;
  VpnEngine engine(nullptr, nullptr);
  class NoAdapter final : public AdapterKeeper {
   public:
    bool EnsurePersistentAdapter() override { return false; }
    void ReleaseForVpnSession() override {}
  } adapter;
  TunnelServiceHost host(
      TunnelServiceDependencies{platform::DefaultPlatform().ipc, testing::UniqueIpcEndpoint(),
                                manager, [&]() -> VpnEngine& { return engine; },
                                [&]() -> AdapterKeeper& { return adapter; }, nullptr});
  std::wistringstream in;
  std::wostringstream out;
  EXPECT_EQ(host.Main({}, in, out), 1063);
}

}  // namespace
}  // namespace corvane::service
