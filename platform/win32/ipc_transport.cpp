#include "win32/ipc_transport.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/handles.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kPipeBufferBytes = 1048576;
constexpr std::size_t kMaxPipeNameChars = 256;  // the whole name, as CreateNamedPipeW limits it

constexpr std::wstring_view kLocalSystemSid = L"S-1-5-18";

// Transfers pass through a buffer owned by the connection, never the caller's: if a cancelled
// operation did not finish in time, the connection gives that buffer up to the system for good
// instead of letting the system write into memory the caller has moved on to use.
constexpr std::size_t kChunkBytes = 65536;
// Cancelling pipe I/O completes at once on Windows and Wine; the bound only keeps a stuck
// driver from hanging the caller.
constexpr DWORD kCancelPatienceMs = 5000;
// Accept also looks at the interrupt flag this often, so that an interrupt is seen even if the
// event could not be signalled.
constexpr DWORD kAcceptSliceMs = 1000;
// Between attempts to open a pipe that has no instance yet: the server creates the next one
// only after it has finished with the previous client.
constexpr DWORD kConnectRetryMs = 20;
// Time-outs beyond this are treated as this, so that adding one to the clock cannot overflow.
constexpr std::chrono::hours kLongestTimeout(24 * 365);

bool IsAsciiLetterIgnoringCase(wchar_t actual, char expected) {
  return actual == static_cast<wchar_t>(expected) ||
         actual == static_cast<wchar_t>(expected - 'a' + 'A');
}

// Only local pipes: "\\server\pipe\..." would take the conversation onto the network, and any
// other path could open a file or a device. The part after "\\.\pipe\" may hold no separator and
// may not be dots alone, because the Win32 path rules would resolve "\\.\pipe\..\x" to a device
// outside the pipe namespace.
std::optional<std::wstring> LocalPipeName(const std::string& endpoint) {
  std::optional<std::wstring> wide = Utf8ToWide(endpoint);
  if (!wide) return std::nullopt;
  constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
  constexpr std::size_t kPrefixChars = kDevicePrefix.size() + 5;  // and "pipe\"
  if (wide->size() <= kPrefixChars || wide->size() > kMaxPipeNameChars) return std::nullopt;
  const std::wstring_view text(*wide);
  if (text.substr(0, kDevicePrefix.size()) != kDevicePrefix) return std::nullopt;
  const std::wstring_view pipe = text.substr(kDevicePrefix.size(), 5);
  if (!IsAsciiLetterIgnoringCase(pipe[0], 'p') || !IsAsciiLetterIgnoringCase(pipe[1], 'i') ||
      !IsAsciiLetterIgnoringCase(pipe[2], 'p') || !IsAsciiLetterIgnoringCase(pipe[3], 'e') ||
      pipe[4] != L'\\') {
    return std::nullopt;
  }
  const std::wstring_view name = text.substr(kPrefixChars);
  bool only_dots = true;
  for (const wchar_t c : name) {
    if (c == L'\\' || c == L'/' || c < 0x20) return std::nullopt;
    only_dots = only_dots && c == L'.';
  }
  if (only_dots) return std::nullopt;
  return wide;
}

DWORD MillisecondsUntil(Deadline deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  constexpr auto kLongest = static_cast<long long>(INFINITE - 1);
  return static_cast<DWORD>(std::min<long long>(left.count(), kLongest));
}

Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  const auto bounded = std::clamp<std::chrono::milliseconds>(
      timeout, std::chrono::milliseconds::zero(),
      std::chrono::duration_cast<std::chrono::milliseconds>(kLongestTimeout));
  return Clock::now() + bounded;
}

enum class Waited { kSignalled, kDeadline, kFailed };

Waited WaitUntil(HANDLE event, Deadline deadline) {
  for (;;) {
    const DWORD result = WaitForSingleObject(event, MillisecondsUntil(deadline));
    if (result == WAIT_OBJECT_0) return Waited::kSignalled;
    if (result != WAIT_TIMEOUT) return Waited::kFailed;
    // The millisecond rounding can wake a little early; only the clock decides.
    if (Clock::now() >= deadline) return Waited::kDeadline;
  }
}

// The state of one overlapped operation that belongs to the system while the operation runs.
struct Transfer {
  OVERLAPPED overlapped{};
  UniqueHandle event;  // manual reset, as overlapped I/O requires
  std::array<char, kChunkBytes> buffer{};

  void Prepare() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
  }
};

// Null with the error in GetLastError().
std::unique_ptr<Transfer> NewTransfer() {
  auto transfer = std::make_unique<Transfer>();
  transfer->event = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!transfer->event) return nullptr;
  return transfer;
}

// Cancels the operation and waits for the system to finish with it. False if it did not within
// the patience: its OVERLAPPED and buffer must then never be freed or reused.
bool CancelAndSettle(HANDLE file, Transfer& transfer) {
  CancelIoEx(file, &transfer.overlapped);  // ERROR_NOT_FOUND: it finished meanwhile
  return WaitForSingleObject(transfer.event.get(), kCancelPatienceMs) == WAIT_OBJECT_0;
}

IoResult WithStatus(IoResult::Status status, std::size_t bytes = 0) {
  IoResult result;
  result.status = status;
  result.bytes = bytes;
  return result;
}

bool IsEndOfConnection(DWORD error) {
  // ERROR_NO_DATA: writing to a pipe whose other end is closing.
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

std::string ImagePath(HANDLE process) {
  std::wstring path(32768, L'\0');  // the longest path Windows can report
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return std::string();
  path.resize(size);
  return WideToUtf8(path);
}

bool IsLocalSystem(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return false;
  // Whole pointers, so that the TOKEN_USER inside is suitably aligned.
  std::vector<std::uintptr_t> storage((size + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t));
  if (!GetTokenInformation(token, TokenUser, storage.data(), size, &size)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(storage.data());
  alignas(DWORD) BYTE system[SECURITY_MAX_SID_SIZE] = {};
  DWORD system_size = sizeof(system);
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) return false;
  return EqualSid(user->User.Sid, system) != FALSE;
}

bool IsPrivileged(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
      elevation.TokenIsElevated != 0) {
    return true;
  }
  return IsLocalSystem(token.get());
}

// Counts the server instances of one listener that exist, listening or connected: while there
// is one, the name is ours, and the next instance must not ask to be the first.
class InstanceClaim {
 public:
  InstanceClaim() = default;
  explicit InstanceClaim(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    if (count_) ++*count_;
  }
  InstanceClaim(InstanceClaim&& other) noexcept = default;
  InstanceClaim& operator=(InstanceClaim&& other) noexcept {
    if (this != &other) {
      Release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~InstanceClaim() { Release(); }

 private:
  void Release() {
    if (count_) --*count_;
    count_.reset();
  }
  std::shared_ptr<std::atomic<int>> count_;
};

class PipeConnection final : public IpcConnection {
 public:
  enum class Side { kServer, kClient };

  PipeConnection(Side side, UniqueHandle pipe, std::unique_ptr<Transfer> transfer,
                 InstanceClaim claim = InstanceClaim())
      : side_(side),
        claim_(std::move(claim)),
        pipe_(std::move(pipe)),
        transfer_(std::move(transfer)) {}

  // Server side: the client as identified when it connected.
  void SetClient(DWORD process_id, UniqueHandle process) {
    client_id_ = process_id;
    client_process_ = std::move(process);
  }

  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  ~PipeConnection() override {
    // Closed, never disconnected: disconnecting would discard what the client has not read yet,
    // while after a close the client reads the rest and then the end. The instance goes away
    // once the client has closed its end too.
    pipe_.Reset();
    if (abandoned_) static_cast<void>(transfer_.release());  // still the system's
  }

  IoResult Read(std::span<char> buffer, Deadline deadline) override {
    if (buffer.empty()) return WithStatus(IoResult::Status::kError);
    const std::size_t wanted = std::min(buffer.size(), kChunkBytes);
    const IoResult result = Transact(Direction::kRead, wanted, deadline);
    if (result.status == IoResult::Status::kDone) {
      std::memcpy(buffer.data(), transfer_->buffer.data(), result.bytes);
    }
    return result;
  }

  IoResult Write(std::span<const char> data, Deadline deadline) override {
    if (data.empty()) return WithStatus(IoResult::Status::kDone);
    if (abandoned_ || !transfer_) return WithStatus(IoResult::Status::kError);
    const std::size_t size = std::min(data.size(), kChunkBytes);
    std::memcpy(transfer_->buffer.data(), data.data(), size);
    return Transact(Direction::kWrite, size, deadline);
  }

  // What was written is in the pipe and survives the close (see the destructor), so nothing is
  // lost by closing now, and a client that waits for the end of the connection after its reply
  // sees it at once.
  bool Flush(Deadline) override { return true; }

  IpcPeer Peer() override {
    IpcPeer peer;
    if (side_ == Side::kClient) {
      ULONG server_id = 0;
      if (GetNamedPipeServerProcessId(pipe_.get(), &server_id)) peer.process_id = server_id;
      return peer;
    }
    peer.process_id = client_id_;
    if (!client_process_) return peer;
    try {
      peer.image_path = ImagePath(client_process_.get());
      peer.privileged = IsPrivileged(client_process_.get());
    } catch (const std::exception&) {
      // Out of memory: what is not known stays unknown.
    }
    return peer;
  }

 private:
  enum class Direction { kRead, kWrite };

  // Moves up to `size` bytes between the pipe and the transfer buffer.
  IoResult Transact(Direction direction, std::size_t size, Deadline deadline) {
    if (abandoned_ || !transfer_ || !pipe_) return WithStatus(IoResult::Status::kError);
    Transfer& transfer = *transfer_;
    transfer.Prepare();
    const auto length = static_cast<DWORD>(size);
    const BOOL finished_at_once =
        direction == Direction::kRead
            ? ReadFile(pipe_.get(), transfer.buffer.data(), length, nullptr, &transfer.overlapped)
            : WriteFile(pipe_.get(), transfer.buffer.data(), length, nullptr, &transfer.overlapped);
    bool cancelled = false;
    if (!finished_at_once) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        return WithStatus(IsEndOfConnection(error) ? IoResult::Status::kEnd
                                                   : IoResult::Status::kError);
      }
      const Waited waited = WaitUntil(transfer.event.get(), deadline);
      if (waited != Waited::kSignalled) {
        if (!CancelAndSettle(pipe_.get(), transfer)) {
          abandoned_ = true;
          return WithStatus(IoResult::Status::kError);
        }
        cancelled = waited == Waited::kDeadline;
      }
    }
    DWORD transferred = 0;
    const BOOL succeeded =
        GetOverlappedResult(pipe_.get(), &transfer.overlapped, &transferred, FALSE);
    const DWORD error = succeeded ? ERROR_SUCCESS : GetLastError();
    // Bytes that moved before a cancellation took hold are part of the stream and must be
    // reported, or the two sides would disagree about what was sent.
    if (transferred > 0) return WithStatus(IoResult::Status::kDone, transferred);
    if (succeeded) {
      return WithStatus(direction == Direction::kRead ? IoResult::Status::kEnd
                                                      : IoResult::Status::kError);
    }
    if (error == ERROR_OPERATION_ABORTED && cancelled)
      return WithStatus(IoResult::Status::kTimeout);
    return WithStatus(IsEndOfConnection(error) ? IoResult::Status::kEnd : IoResult::Status::kError);
  }

  const Side side_;
  InstanceClaim claim_;  // released after the handle is closed
  UniqueHandle pipe_;
  std::unique_ptr<Transfer> transfer_;
  bool abandoned_ = false;
  DWORD client_id_ = 0;
  // Held from the moment the client connected: while this handle is open, the client's process
  // id cannot pass to another process, so a client that hands its pipe end to another process
  // and exits cannot lend its id to whichever process is started next.
  UniqueHandle client_process_;
};

AcceptResult AcceptFailure(DWORD error) {
  AcceptResult result;
  result.status = AcceptResult::Status::kFailed;
  result.system_error = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  return result;
}

AcceptResult AcceptInterrupted() {
  AcceptResult result;
  result.status = AcceptResult::Status::kInterrupted;
  return result;
}

AcceptResult AcceptOutcome(AcceptResult::Status status, DWORD error) {
  AcceptResult result = AcceptFailure(error);
  result.status = status;
  return result;
}

// One server instance with its pending connect.
// Declared so that the handle closes first and the claim goes last.
struct ListeningInstance {
  InstanceClaim claim;
  std::unique_ptr<Transfer> transfer;
  UniqueHandle pipe;
  bool connect_issued = false;
  // It can take no further client and is kept only because it holds the name until a
  // replacement exists.
  bool stale = false;
};

class PipeListener final : public IpcListener {
 public:
  PipeListener(std::optional<std::wstring> name, Win32IpcTransport::InstanceCreator create)
      : name_(std::move(name)),
        create_(std::move(create)),
        interrupt_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!interrupt_) interrupt_error_ = GetLastError();
  }

  ~PipeListener() override {
    if (listening_ && listening_->connect_issued) Settle(*listening_);
  }

  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  AcceptResult Accept() override {
    try {
      return AcceptChecked();
    } catch (const std::bad_alloc&) {
      return AcceptFailure(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception&) {
      return AcceptFailure(ERROR_GEN_FAILURE);
    }
  }

  void Interrupt() override {
    interrupted_.store(true);
    if (interrupt_) SetEvent(interrupt_.get());
  }

 private:
  AcceptResult AcceptChecked() {
    if (interrupted_.load()) return Interrupted();
    if (!name_) return AcceptFailure(ERROR_INVALID_NAME);
    if (!interrupt_) return AcceptFailure(interrupt_error_);
    if (listening_ && listening_->stale) {
      std::unique_ptr<ListeningInstance> stale = std::move(listening_);
      AcceptResult failed;
      if (!CreateListening(failed)) {
        listening_ = std::move(stale);
        return failed;
      }
    }
    if (!listening_) {
      AcceptResult failed;
      if (!CreateListening(failed)) return failed;
    }

    ListeningInstance& instance = *listening_;
    if (!instance.connect_issued) {
      instance.transfer->Prepare();
      instance.connect_issued = true;
      if (!ConnectNamedPipe(instance.pipe.get(), &instance.transfer->overlapped)) {
        const DWORD error = GetLastError();
        // ERROR_PIPE_CONNECTED: a client arrived before the connect, even while the previous
        // client was being served.
        if (error == ERROR_PIPE_CONNECTED) {
          instance.connect_issued = false;
        } else if (error != ERROR_IO_PENDING) {
          // ERROR_NO_DATA: a client arrived and left again before its turn.
          instance.connect_issued = false;
          return ClientLost(error);
        }
      }
    }
    if (instance.connect_issued) {
      AcceptResult waited = WaitForClient(instance);
      if (waited.status != AcceptResult::Status::kConnected) return waited;
    }

    std::unique_ptr<ListeningInstance> connected = std::move(listening_);
    // The next instance before anything else, while the connected one still holds the name.
    // Should it fail, the next Accept tries again and reports why.
    AcceptResult ignored;
    CreateListening(ignored);

    ULONG client_id = 0;
    if (!GetNamedPipeClientProcessId(connected->pipe.get(), &client_id)) client_id = 0;
    UniqueHandle client;
    if (client_id != 0) {
      client = UniqueHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, client_id));
    }
    auto connection = std::make_unique<PipeConnection>(
        PipeConnection::Side::kServer, std::move(connected->pipe), std::move(connected->transfer),
        std::move(connected->claim));
    connection->SetClient(client_id, std::move(client));
    AcceptResult result;
    result.status = AcceptResult::Status::kConnected;
    result.connection = std::move(connection);
    return result;
  }

  // A new listening instance; the first one of ours must be the name's first, or the name is
  // someone else's. False with `failed` filled in.
  bool CreateListening(AcceptResult& failed) {
    const bool first = instances_->load() == 0;
    std::unique_ptr<Transfer> transfer = NewTransfer();
    if (!transfer) {
      failed = AcceptFailure(GetLastError());
      return false;
    }
    UniqueHandle pipe(create_(*name_, first));
    if (!pipe) {
      const DWORD error = GetLastError();
      // FILE_FLAG_FIRST_PIPE_INSTANCE is refused with access denied when the name exists; a
      // pipe whose instances are all in use is busy.
      const bool taken = error == ERROR_ACCESS_DENIED || (first && error == ERROR_PIPE_BUSY);
      failed = AcceptOutcome(
          taken ? AcceptResult::Status::kEndpointTaken : AcceptResult::Status::kFailed, error);
      return false;
    }
    auto instance = std::make_unique<ListeningInstance>();
    instance->pipe = std::move(pipe);
    instance->transfer = std::move(transfer);
    instance->claim = InstanceClaim(instances_);
    listening_ = std::move(instance);
    return true;
  }

  // Waits for the pending connect or the interrupt. On anything but a connection the connect
  // is cancelled, and the instance is replaced (see ClientLost) or, on an interrupt, closed.
  AcceptResult WaitForClient(ListeningInstance& instance) {
    // The interrupt comes first so that it wins over a client arriving at the same moment.
    const HANDLE events[] = {interrupt_.get(), instance.transfer->event.get()};
    for (;;) {
      if (interrupted_.load()) break;
      const DWORD waited = WaitForMultipleObjects(2, events, FALSE, kAcceptSliceMs);
      if (waited == WAIT_TIMEOUT) continue;
      if (waited == WAIT_OBJECT_0 + 1) {
        instance.connect_issued = false;
        DWORD ignored = 0;
        if (GetOverlappedResult(instance.pipe.get(), &instance.transfer->overlapped, &ignored,
                                FALSE)) {
          AcceptResult connected;
          connected.status = AcceptResult::Status::kConnected;
          return connected;
        }
        return ClientLost(GetLastError());
      }
      if (waited != WAIT_OBJECT_0) return ClientLost(GetLastError());
      break;
    }
    return Interrupted();
  }

  // Once interrupted, no instance is left listening: a client that arrives now learns at once
  // that nobody serves the name, instead of waiting for a reply that will never come.
  AcceptResult Interrupted() {
    if (listening_) {
      Settle(*listening_);
      listening_.reset();
    }
    return AcceptInterrupted();
  }

  // The listening instance's client is gone, or the wait for one failed. The listener's only
  // instance is what keeps the name ours: were it closed before another exists, anybody's
  // CreateNamedPipeW could take the name in that moment and keep it. So the replacement comes
  // first (and listens at once); failing that, the instance itself is disconnected and used
  // again; failing that too, it is kept, holding the name, until a replacement can be made.
  AcceptResult ClientLost(DWORD error) {
    const bool settled = Settle(*listening_);
    std::unique_ptr<ListeningInstance> lost = std::move(listening_);
    AcceptResult failed;
    if (CreateListening(failed)) return AcceptOutcome(AcceptResult::Status::kClientLost, error);
    if (settled && DisconnectNamedPipe(lost->pipe.get())) {
      listening_ = std::move(lost);
      return AcceptOutcome(AcceptResult::Status::kClientLost, error);
    }
    lost->stale = true;
    listening_ = std::move(lost);
    return failed;
  }

  // Ends a pending connect. False if the system does not let go of it in time: its OVERLAPPED
  // and buffer are then left to it for good, and the instance can take no further client.
  static bool Settle(ListeningInstance& instance) {
    if (!instance.connect_issued) return instance.transfer != nullptr;
    instance.connect_issued = false;
    if (CancelAndSettle(instance.pipe.get(), *instance.transfer)) return true;
    static_cast<void>(instance.transfer.release());
    return false;
  }

  const std::optional<std::wstring> name_;  // nullopt: the endpoint was refused
  const Win32IpcTransport::InstanceCreator create_;
  UniqueHandle interrupt_;
  DWORD interrupt_error_ = ERROR_SUCCESS;
  std::atomic<bool> interrupted_{false};
  std::shared_ptr<std::atomic<int>> instances_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<ListeningInstance> listening_;
};

ConnectResult ConnectChecked(const std::string& endpoint, std::chrono::milliseconds timeout,
                             const ServerMayAppear& server_may_appear) {
  ConnectResult result;
  const std::optional<std::wstring> name = LocalPipeName(endpoint);
  if (!name) {
    result.system_error = ERROR_INVALID_NAME;
    return result;
  }
  const Deadline deadline = DeadlineAfter(timeout);
  std::unique_ptr<Transfer> transfer = NewTransfer();
  if (!transfer) {
    result.system_error = GetLastError();
    return result;
  }
  for (;;) {
    // Identification only: the server may learn who the client is but cannot act as it.
    const HANDLE pipe = CreateFileW(
        name->c_str(), kClientPipeAccess, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      result.connection = std::make_unique<PipeConnection>(PipeConnection::Side::kClient,
                                                           UniqueHandle(pipe), std::move(transfer));
      return result;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) {
      result.system_error = error;
      return result;
    }
    // No instance at all: only a server on its way (a service that starts) is worth waiting
    // for, as WaitNamedPipeW itself does not wait for a pipe that does not exist.
    if (error == ERROR_FILE_NOT_FOUND && server_may_appear && !server_may_appear()) {
      result.system_error = error;
      result.server_absent = true;
      return result;
    }
    const DWORD left = MillisecondsUntil(deadline);
    if (left == 0) {
      result.system_error = error;
      result.timed_out = true;
      return result;
    }
    // Waiting for a busy pipe returns once an instance is listening. It is only a hint: it
    // fails at once when the pipe has gone meanwhile, and under Wine with an undocumented error
    // when the busy instance closes during the wait. Whatever it says, the next CreateFileW
    // decides, after a pause unless the wait succeeded or used up its time.
    if (error == ERROR_PIPE_BUSY) {
      if (WaitNamedPipeW(name->c_str(), left) || GetLastError() == ERROR_SEM_TIMEOUT) continue;
    }
    Sleep(std::min(left, kConnectRetryMs));
  }
}

// The SID of the account this process runs as, in string form; empty if it cannot be read.
std::wstring ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return std::wstring();
  // Whole pointers, so that the TOKEN_USER inside is suitably aligned.
  std::vector<std::uintptr_t> storage((size + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t));
  if (!GetTokenInformation(token.get(), TokenUser, storage.data(), size, &size))
    return std::wstring();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(storage.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::wstring();
  std::wstring sid;
  try {
    sid = text;
  } catch (const std::exception&) {
    sid.clear();
  }
  LocalFree(text);
  return sid;
}

bool IsSidText(std::wstring_view text) {
  if (text.size() < 3 || text.substr(0, 2) != L"S-") return false;
  return std::all_of(text.begin() + 2, text.end(),
                     [](wchar_t c) { return c == L'-' || (c >= L'0' && c <= L'9'); });
}

}  // namespace

std::wstring ServerPipeSecurity(std::wstring_view creator_sid, bool administrators_own) {
  // The entries after the owner of kServerPipeSecurity.
  constexpr std::wstring_view kService(kServerPipeSecurity);
  std::wstring security(administrators_own ? kService : kService.substr(kService.find(L"G:")));
  // GRGW is what CreateNamedPipeW asks for on a duplex instance (the generic rights of reading
  // and writing a file, the latter holding FILE_CREATE_PIPE_INSTANCE), and Windows checks the
  // whole of it, not FILE_CREATE_PIPE_INSTANCE alone, before it makes another instance.
  if (IsSidText(creator_sid) && creator_sid != kLocalSystemSid) {
    security += L"(A;;GRGW;;;";
    security += creator_sid;
    security += L")";
  }
  return security;
}

HANDLE CreateServerPipeInstance(const std::wstring& name, bool first_instance) {
  const auto create = [&](const wchar_t* security) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Should the conversion fail, the default descriptor is no weaker: it lets only SYSTEM,
    // Administrators and the creator write.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(security, SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
      attributes.lpSecurityDescriptor = descriptor;
    }
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                            (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const HANDLE pipe = CreateNamedPipeW(
        name.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
    const DWORD error = GetLastError();
    if (descriptor != nullptr) LocalFree(descriptor);
    SetLastError(error);
    return pipe;
  };
  const std::wstring creator = ProcessUserSid();
  const HANDLE pipe = create(ServerPipeSecurity(creator, true).c_str());
  if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_OWNER) return pipe;
  return create(ServerPipeSecurity(creator, false).c_str());
}

std::unique_ptr<IpcListener> Win32IpcTransport::Listen(const std::string& endpoint) {
  try {
    return std::make_unique<PipeListener>(LocalPipeName(endpoint), create_);
  } catch (const std::exception&) {
    return nullptr;
  }
}

ConnectResult Win32IpcTransport::Connect(const std::string& endpoint,
                                         std::chrono::milliseconds timeout,
                                         const ServerMayAppear& server_may_appear) {
  try {
    return ConnectChecked(endpoint, timeout, server_may_appear);
  } catch (const std::bad_alloc&) {
    ConnectResult result;
    result.system_error = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  } catch (const std::exception&) {
    ConnectResult result;
    result.system_error = ERROR_GEN_FAILURE;
    return result;
  }
}

std::string Win32IpcTransport::DefaultEndpoint() {
  try {
    return "\\\\.\\pipe\\CorvaneTunnel";
  } catch (const std::exception&) {
    return std::string();
  }
}

bool Win32IpcTransport::EndpointRestrictsPeers() {
  // Every logged-on user may open the pipe.
  return false;
}

}  // namespace corvane::platform::win32
