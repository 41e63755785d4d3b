/*
 * Builds in-memory connections for tests. A Channel is a locked byte queue with a closed flag and
 * a condition variable. Two Channels shared crosswise by two MemoryStreams make a connection, each
 * end writing one Channel and reading the other. MemoryConnector makes such a pair on each
 * Connect, returns one end and runs its server function on the other in a new thread, recording
 * the port. ScriptedSecureChannels records each host and either passes the transport through or
 * fails.
 */
#include "memory_streams.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>

namespace corvane::testing {
namespace {

// One direction of the connection.
class Channel {
 public:
  // Readers are woken after the lock is released, so they do not wake only to block on it.
  void Write(std::string_view data) {
    {
      std::lock_guard lock(mutex_);
      // Write itself ignores `closed_`, and the queue is unbounded.
      bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    changed_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The predicate wait times out only when nothing is queued and the channel is not closed. Bytes
  // queued before Close are still delivered, and kEnd comes after they are drained. For example,
  // 10 queued bytes and a 4-byte buffer return 4 and leave 6.
  platform::ReadResult Read(std::span<char> buffer, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !bytes_.empty() || closed_; })) {
      return {platform::ReadResult::Status::kTimeout, 0};
    }
    if (bytes_.empty()) return {platform::ReadResult::Status::kEnd, 0};
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    return {platform::ReadResult::Status::kData, n};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<char> bytes_;
  bool closed_ = false;
};

class MemoryStream final : public platform::ByteStream {
 public:
  MemoryStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Closing `out_` lets the peer read kEnd once it has drained what was sent.
  ~MemoryStream() override {
    out_->Close();
    // A peer that reads no further sees its sends fail, as with a closed socket.
    in_->Close();
  }
  // The timeout is unused: writing never blocks.
  bool SendAll(std::string_view data, std::chrono::milliseconds) override {
    if (out_->Closed()) return false;
    out_->Write(data);
    return true;
  }
  platform::ReadResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    return in_->Read(buffer, timeout);
  }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

}  // namespace

// The first end writes `there` and reads `back`, and the second does the opposite.
std::pair<std::unique_ptr<platform::ByteStream>, std::unique_ptr<platform::ByteStream>>
MakeStreamPair() {
  auto there = std::make_shared<Channel>();
  auto back = std::make_shared<Channel>();
  return {std::make_unique<MemoryStream>(back, there), std::make_unique<MemoryStream>(there, back)};
}

MemoryConnector::~MemoryConnector() {
  // The threads are joined outside `mutex_`, so a serving function that takes the lock, as Connect
  // does, cannot deadlock the join.
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mutex_);
    servers.swap(servers_);
  }
  for (std::thread& server : servers) server.join();
}

std::unique_ptr<platform::ByteStream> MemoryConnector::Connect(std::uint16_t port,
                                                               std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  // A refused port gets null, no record in `connections_` and no thread.
  if (std::find(refused_.begin(), refused_.end(), port) != refused_.end()) return nullptr;
  auto [client, server] = MakeStreamPair();
  connections_.push_back(port);
  // The server end lives in the thread's callable until serve_ returns.
  servers_.emplace_back(
      [this, port, peer = std::shared_ptr<platform::ByteStream>(std::move(server))] {
        serve_(*peer, port);
      });
  // std::move is needed because returning a structured binding does not move it implicitly.
  return std::move(client);
}

void MemoryConnector::Refuse(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  refused_.push_back(port);
}

// Returns a copy taken under the lock.
std::vector<std::uint16_t> MemoryConnector::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::unique_ptr<platform::ByteStream> ScriptedSecureChannels::Open(
    std::unique_ptr<platform::ByteStream> transport, const std::string& host,
    std::chrono::milliseconds) {
  {
    std::lock_guard lock(mutex_);
    // The host is recorded before `refuse` is checked, so refused handshakes are listed too.
    hosts_.push_back(host);
  }
  // On refusal the owned transport is destroyed when the function returns.
  if (refuse) return nullptr;
  return transport;
}

// Returns a copy taken under the lock.
std::vector<std::string> ScriptedSecureChannels::Hosts() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

}  // namespace corvane::testing
