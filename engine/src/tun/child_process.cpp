#include "corvane/engine/tun/child_process.h"

#include <array>
#include <thread>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/tunnel_log.h"

namespace corvane::tun {

void ChildProcess::Terminate() {
  std::unique_ptr<platform::Process> process;
  {
    std::lock_guard lock(mutex_);
    process = std::move(process_);
  }
  if (process && process->IsRunning()) {
    process->Terminate(0);
    // Collect the ended child at once, so nothing (a leftover adapter entry, a zombie) outlives
    // the record; bounded, as the end is already under way.
    process->WaitForExit(std::chrono::milliseconds(2000));
  }
}

bool ChildProcess::IsRunning() {
  std::lock_guard lock(mutex_);
  return process_ && process_->IsRunning();
}

std::optional<std::uint32_t> ChildProcess::ExitCode() {
  std::lock_guard lock(mutex_);
  return process_ ? process_->ExitCode() : std::nullopt;
}

std::uint32_t ChildProcess::Id() {
  std::lock_guard lock(mutex_);
  return process_ ? process_->Id() : 0;
}

namespace {

template <typename Handle>
void ForEachChunk(platform::OutputPipe& pipe, Handle handle) {
  std::array<char, 4096> buffer{};
  for (;;) {
    // A long wait per read: the pump ends when the child closes its end (the child is always
    // ended at stop time), not on a time-out.
    const platform::ReadResult read = pipe.Read(buffer, std::chrono::hours(1));
    if (read.status == platform::ReadResult::Status::kTimeout) continue;
    if (read.status != platform::ReadResult::Status::kData) return;
    // A chunk is text up to its first zero byte.
    std::string_view chunk(buffer.data(), read.size);
    chunk = chunk.substr(0, chunk.find('\0'));
    handle(chunk);
  }
}

template <typename Body>
void Detach(std::unique_ptr<platform::OutputPipe> pipe, std::string stream, Body body) {
  if (!pipe) return;
  try {
    std::thread([pipe = std::move(pipe), stream = std::move(stream), body]() mutable {
      body(*pipe, stream);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the output is not relayed, and the child may block once its pipe is full; it
    // is still ended at stop time.
  }
}

}  // namespace

void PumpXrayOutput(platform::OutputPipe& pipe, const std::string& stream) {
  ForEachChunk(pipe, [&](std::string_view chunk) {
    // As the core wrote it: no line end of our own, so a chunk may end mid-line.
    std::string text = "[Xray " + stream + "] ";
    text.append(chunk);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Diagnostic(text);
  });
}

void PumpTun2SocksOutput(platform::OutputPipe& pipe, const std::string& stream) {
  ForEachChunk(pipe, [&](std::string_view chunk) {
    while (!chunk.empty() && (chunk.back() == '\r' || chunk.back() == '\n')) chunk.remove_suffix(1);
    if (chunk.empty()) return;
    Diagnostic("[Tun2Socks " + stream + "] " + std::string(chunk));
    TunnelLog("[tun2socks " + stream + "] " + std::string(chunk));
  });
}

void StartXrayOutputPump(std::unique_ptr<platform::OutputPipe> pipe, std::string stream) {
  Detach(std::move(pipe), std::move(stream),
         [](platform::OutputPipe& p, const std::string& s) { PumpXrayOutput(p, s); });
}

void StartTun2SocksOutputPump(std::unique_ptr<platform::OutputPipe> pipe, std::string stream) {
  Detach(std::move(pipe), std::move(stream),
         [](platform::OutputPipe& p, const std::string& s) { PumpTun2SocksOutput(p, s); });
}

}  // namespace corvane::tun
