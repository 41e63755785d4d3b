/*
 * Sends one command (ping, status, stop or start) to the tunnel service's endpoint and turns the
 * exchange into an exit code. Ipc checks the arguments and, for start, reads and encodes the
 * configuration. It then hands the request to ipc::ExchangeRequest with a connect timeout, an
 * exchange timeout, and a check on whether the service can serve. Report prints transport failures
 * to standard error, then prints the raw reply and judges it.
 */
#include <chrono>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "corvane/platform/platform.h"
#include "corvane/service/ipc_protocol.h"
#include "corvane/service/tunnel_service_host.h"

namespace corvane::ctl {
namespace {

// As long as the plugin waits for a free pipe instance.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// A start can take a moment: the previous session is stopped first.
constexpr std::chrono::milliseconds kExchangeTimeout{60000};

// 0 means the service accepted, 1 means it answered with a refusal or a reply that could not be
// used, and 2 means no reply arrived, the file was unreadable, or the arguments were bad.
enum ExitCode { kAccepted = 0, kRejected = 1, kTransportFailed = 2 };

int Report(const ipc::Exchange& exchange, ipc::Command command) {
  switch (exchange.outcome) {
    case ipc::Exchange::Outcome::kReplied:
      break;
    case ipc::Exchange::Outcome::kConnectTimedOut:
      std::fprintf(stderr, "the tunnel service did not accept a connection within %lld ms\n",
                   static_cast<long long>(kConnectTimeout.count()));
      return kTransportFailed;
    case ipc::Exchange::Outcome::kServerAbsent:
      std::fputs("the tunnel service is not running\n", stderr);
      return kTransportFailed;
    case ipc::Exchange::Outcome::kConnectFailed:
      std::fprintf(stderr, "cannot connect to the tunnel service (error %u)\n",
                   exchange.system_error);
      return kTransportFailed;
    case ipc::Exchange::Outcome::kWriteFailed:
      std::fputs("the request could not be sent to the tunnel service\n", stderr);
      return kTransportFailed;
    case ipc::Exchange::Outcome::kReadFailed:
      std::fputs("the tunnel service closed the connection without a reply\n", stderr);
      return kTransportFailed;
  }
  // The raw reply reaches standard output before it is judged, so even a refused or malformed
  // reply is shown.
  std::fwrite(exchange.reply.data(), 1, exchange.reply.size(), stdout);
  std::fputc('\n', stdout);
  // A status reply is judged only by whether it parses into a payload, not by ClassifyReply.
  if (command == ipc::Command::status) {
    ipc::StatusPayload status;
    std::string error;
    if (!ipc::ParseStatusResponse(exchange.reply, status, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kRejected;
    }
    std::printf("running=%s tunnel=%s up=%lld down=%lld\n", status.running ? "yes" : "no",
                status.tunnel ? "yes" : "no", static_cast<long long>(status.up),
                static_cast<long long>(status.down));
    return kAccepted;
  }
  const ipc::ClassifiedReply reply = ipc::ClassifyReply(exchange.reply);
  // Any kind other than kOk or kRejected counts as an unexpected reply, and both cases exit 1.
  if (reply.kind == ipc::ReplyKind::kOk) return kAccepted;
  if (reply.kind == ipc::ReplyKind::kRejected)
    std::fprintf(stderr, "%s\n", reply.message.c_str());
  else
    std::fputs("the tunnel service gave an unexpected reply\n", stderr);
  return kRejected;
}

}  // namespace

int Ipc(const Arguments& args) {
  if (args.empty()) return Usage();
  ipc::Command command;
  std::string payload;
  // Each command needs an exact argument count. start takes a path, optionally preceded by
  // --proxy-only, so a size of 3 means proxy-only.
  if (args[0] == "ping" && args.size() == 1) {
    command = ipc::Command::ping;
  } else if (args[0] == "status" && args.size() == 1) {
    command = ipc::Command::status;
  } else if (args[0] == "stop" && args.size() == 1) {
    command = ipc::Command::stop;
  } else if (args[0] == "start" &&
             (args.size() == 2 || (args.size() == 3 && args[1] == "--proxy-only"))) {
    command = ipc::Command::start;
    const std::string& path = args.back();
    const std::optional<std::string> configuration = ReadConfigurationFile(path);
    // An unreadable configuration exits with code 2, the same code as a transport failure.
    if (!configuration) return kTransportFailed;
    payload = ipc::EncodeStartPayload(args.size() == 3, *configuration);
  } else {
    return Usage();
  }
  // The callback lets ExchangeRequest ask whether the named service can serve, and its answer
  // decides whether waiting for the pipe continues.
  platform::Platform& system = platform::DefaultPlatform();
  // Waiting for the pipe only makes sense while the service starts or runs.
  const ipc::Exchange exchange = ipc::ExchangeRequest(
      system.ipc, system.ipc.DefaultEndpoint(), static_cast<std::uint32_t>(command), payload,
      kConnectTimeout, kExchangeTimeout,
      [&system] { return ipc::ServiceMayServe(system.services, service::kServiceName); });
  return Report(exchange, command);
}

}  // namespace corvane::ctl
