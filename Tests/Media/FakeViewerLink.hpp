#pragma once

// A stand-in for the established stream, for testing the viewer's stages alone: it records what
// they write and holds each write's completion until the test completes it, and it hands the
// test's bytes to whichever stage reads now. Calls come on the stage's queue (or test thread).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Media/PSCViewerLink.hpp"

namespace velmora::testing {

class FakeViewerLink final : public PSCViewerLink {
 public:
  void read(Reader reader) override {
    std::lock_guard lock(mutex_);
    reader_ = std::make_shared<const Reader>(std::move(reader));
  }

  void write(Bytes bytes, WriteCompletion completion) override {
    std::lock_guard lock(mutex_);
    writes_.push_back({std::move(bytes), std::move(completion)});
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  // ---- the test's side

  void deliver(ByteView bytes) {
    const auto reader = current();
    if (reader && reader->onBytes) reader->onBytes(bytes);
  }
  void end(const std::string& reason) {
    const auto reader = current();
    if (reader && reader->onEnd) reader->onEnd(reason);
  }
  // Completes the write at `index`, once.
  void complete(std::size_t index, std::error_code error = {}) {
    WriteCompletion completion;
    {
      std::lock_guard lock(mutex_);
      if (index >= writes_.size()) return;
      completion = std::exchange(writes_[index].completion, nullptr);
    }
    if (completion) completion(error);
  }
  void completeAll(std::error_code error = {}) {
    for (std::size_t i = 0; i < writeCount(); ++i) complete(i, error);
  }

  std::vector<Bytes> written() const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& write : writes_) out.push_back(write.bytes);
    return out;
  }
  std::size_t writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_.size();
  }
  bool reading() const {
    std::lock_guard lock(mutex_);
    return reader_ != nullptr;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  struct Write {
    Bytes bytes;
    WriteCompletion completion;
  };

  std::shared_ptr<const Reader> current() const {
    std::lock_guard lock(mutex_);
    return reader_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const Reader> reader_;
  std::vector<Write> writes_;
  bool closed_ = false;
};

}  // namespace velmora::testing
