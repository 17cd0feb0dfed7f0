#pragma once

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "KeloAppleModels/AppleClipboardAdapter.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/Waiter.hpp"
#include "Support/X11ClipboardPeer.hpp"

namespace velmora::testing {

// The application on a private X server with a second X client on it that plays the other
// desktop application: it copies (owns the clipboard) and pastes (reads what this process wrote).
class ClipboardPeerTest : public XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    peer = X11ClipboardPeer::connect(qtTestDisplay(), &why);
    ASSERT_TRUE(peer) << why;
  }

  // The peer copies; returns once the application has been told, as a user's paste would find it.
  void copy(X11ClipboardPeer::Targets targets) {
    const auto before = AppleClipboardAdapter::changeCount();
    ASSERT_TRUE(peer->own(std::move(targets)));
    ASSERT_TRUE(waitFor([&] { return AppleClipboardAdapter::changeCount() != before; }));
  }

  // Runs the application's event loop (it answers the peer's requests there) until the answer.
  template <typename T>
  std::optional<T> answer(std::future<std::optional<T>> future) {
    if (!waitFor([&] { return arrives(future, std::chrono::milliseconds(0)); })) return std::nullopt;
    return future.get();
  }

  static bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count()));
  }

  std::unique_ptr<X11ClipboardPeer> peer;
};

}  // namespace velmora::testing
