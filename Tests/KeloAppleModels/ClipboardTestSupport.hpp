#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "KeloAppleModels/ClipboardAccess.hpp"
#include "KeloMacCore/Engine/Facade/KeloFileClipboard.hpp"

namespace velmora::testing {

// This computer's clipboard for the models' tests. A read waits until the test finishes it, as the
// real reader's conversion does, and ends as the real one ends: the busy report falls first, and the
// result goes out only while the read was not abandoned and its owner still wants it. Writes are
// kept; the test decides what each operation answers. Main thread only.
struct FakeClipboard {
  struct Read {
    std::function<bool()> ownerIsCurrent;
    std::function<void(ClipboardReader::Result)> completion;
    bool abandoned = false;
  };
  struct Shared {
    std::function<void(bool)> onBusy;
    std::optional<Read> read;
    int reads = 0;
    int invalidations = 0;
  };

  class Reader final : public ClipboardReader {
   public:
    explicit Reader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Reader() override {
      if (shared_->read) shared_->read->abandoned = true;
    }
    bool read(std::function<bool()> ownerIsCurrent, std::function<void(Result)> completion) override {
      if (shared_->read) return false;
      ++shared_->reads;
      shared_->read = Read{std::move(ownerIsCurrent), std::move(completion)};
      shared_->onBusy(true);
      return true;
    }
    void invalidate() override {
      ++shared_->invalidations;
      if (shared_->read) shared_->read->abandoned = true;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  // Ends the read in progress with `result`; false when none runs.
  bool finishRead(ClipboardReader::Result result) {
    if (!shared->read) return false;
    auto read = std::move(*shared->read);
    shared->read.reset();
    shared->onBusy(false);
    if (!read.abandoned && read.ownerIsCurrent()) read.completion(std::move(result));
    return true;
  }
  bool reading() const { return shared->read.has_value(); }

  ClipboardAccess access() {
    ClipboardAccess access;
    access.reader = [shared = shared](std::function<void(bool)> onBusy) {
      shared->onBusy = std::move(onBusy);
      return std::make_unique<Reader>(shared);
    };
    access.write = [this](const PSCClipboardContent& content) -> std::expected<void, PSCDataError> {
      if (writeRefusal) return std::unexpected(*writeRefusal);
      written.push_back(content);
      return {};
    };
    access.captureFiles = [this]() -> std::expected<ClipboardFiles, PSCDataError> {
      if (!copiedFiles) return std::unexpected(PSCDataError::invalidPath);
      return *copiedFiles;
    };
    access.filesCurrent = [this](const ClipboardFiles& files) {
      return copiedFiles && copiedFiles->id == files.id && filesUnchanged;
    };
    access.writeFiles = [this](const std::vector<std::filesystem::path>& files) -> std::expected<void, PSCDataError> {
      if (writeRefusal) return std::unexpected(*writeRefusal);
      writtenFiles.push_back(files);
      return {};
    };
    return access;
  }

  // Files copied in a file manager, as the capture would give them.
  void copyFiles(std::vector<std::filesystem::path> files) {
    copiedFiles = ClipboardFiles{std::move(files), *UUID::random(), 1, "CLIPBOARD"};
    filesUnchanged = true;
  }

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<PSCDataError> writeRefusal;
  std::vector<PSCClipboardContent> written;
  std::optional<ClipboardFiles> copiedFiles;
  bool filesUnchanged = true;
  std::vector<std::vector<std::filesystem::path>> writtenFiles;
};

// An engine object behind a file-clipboard value, its availability set by the test. Thread-safe.
struct FakeExchangeObject final : KeloFileClipboardHandle {
  bool available() const override { return live; }
  const void* identity() const override { return this; }
  std::atomic<bool> live{true};
};

// Downloaded files whose check the test decides.
struct FakeDownloadedFiles final : KeloDownloadedFiles {
  UUID id() const override { return identifier; }
  bool available() const override { return live; }
  std::expected<std::vector<std::filesystem::path>, PSCDataError> verifiedFiles() const override {
    ++checks;
    if (failure) return std::unexpected(*failure);
    return files;
  }
  UUID identifier = *UUID::random();
  std::atomic<bool> live{true};
  std::optional<PSCDataError> failure;
  std::vector<std::filesystem::path> files;
  mutable std::atomic<int> checks{0};
};

}  // namespace velmora::testing
