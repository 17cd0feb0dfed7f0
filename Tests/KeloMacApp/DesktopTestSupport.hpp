/*
 * Gives desktop window tests a throwaway password store and the means to look at and click real
 * widgets. TestHostPasswords wires the production password code to an in-memory keychain, a fake
 * interaction switch and a temporary defaults file. Pictures have one image pixel per widget unit,
 * so a rectangle from placeOf can supply the point that colourAt checks. named finds the widget
 * that clickInView then scrolls to and clicks.
 */
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLayout>
#include <QScrollArea>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/MacDesktopActions.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/QtMainQueue.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacApp/DesktopConnectionView.hpp"
#include "KeloMacCore/Host/KeloHostPasswords.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/InMemoryKeychain.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/StallingKeychain.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora::testing {

// This computer's host passwords over a keychain in memory, which the test may stall, and a
// defaults file of the test's own.
struct TestHostPasswords {
  TestHostPasswords()
      : passwords(KeloHostPasswords::Dependencies{
            .defaults = defaults,
            .keychain = stalling,
            .main = mainQueue,
            .execution = &execution,
            .random = {},
            .worker = worker}) {}

  // Runs before any member is destroyed, so a keychain the test left stalled is moving again when
  // the passwords and the worker go.
  ~TestHostPasswords() { stalling->resume(); }

  std::filesystem::path defaultsFile() const { return temp / "defaults.json"; }

  // Declared in order of need: `defaults` opens a path inside `temp`, and `passwords`, last, is
  // built from members above it and destroyed before them.
  test::TempDirectory temp;
  UserDefaults defaults{temp / "defaults.json"};
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<StallingKeychain> stalling = std::make_shared<StallingKeychain>(keychain);
  std::atomic<bool> interaction = true;
  // Both callbacks capture `this` and share `interaction`, so the struct has to stay where it was
  // built.
  MacKeychainExecution execution{MacKeychainExecution::InteractionAPI{
      .get = [this] { return std::pair{keychain_status::success, interaction.load()}; },
      .set =
          [this](bool allowed) {
            interaction = allowed;
            return keychain_status::success;
          }}};
  QtMainQueue mainQueue;
  KeychainWorker worker;
  KeloHostPasswords passwords;
};

// The whole window drawn as it shows on screen.
inline QImage renderWindow(QWidget& window) {
  // A window not shown yet may lack its final style and geometry; these two steps settle both
  // before drawing.
  window.ensurePolished();
  if (auto* layout = window.layout()) layout->activate();
  QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  window.render(&image);
  return image;
}

inline QImage saveScreenshot(QWidget& widget, const std::string& name) {
  QImage image = renderWindow(widget);
  image.save(QString::fromStdString(screenshotPath(name).string()));
  return image;
}

// Judges by the channel that differs most and leaves alpha out: with the default tolerance, red
// 252 against 255 passes and 251 fails.
inline ::testing::AssertionResult colourAt(const QImage& image, QPoint at, const QColor& expected, int tolerance = 3) {
  const QColor actual = image.pixelColor(at);
  const int d = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                          std::abs(actual.blue() - expected.blue())});
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual.name().toStdString() << " is not " << expected.name().toStdString()
                                       << " at (" << at.x() << ", " << at.y() << ")";
}

// Where `child` sits inside `window`.
inline QRect placeOf(const QWidget& child, const QWidget& window) {
  return QRect(child.mapTo(&window, QPoint(0, 0)), child.size());
}

// Scrolls `widget` into the page area's view, as a user would, and clicks its middle.
inline void clickInView(DesktopConnectionView& view, QWidget* widget) {
  ASSERT_TRUE(widget);
  view.pageArea()->ensureWidgetVisible(widget, 0, 0);
  // Posted scroll and layout events run before the middle is worked out; the second round delivers
  // what the click queued.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A missing name is a non-fatal failure and returns null, which clickInView rejects; other callers
// have to check.
template <class T = QWidget>
T* named(QWidget& root, const char* name) {
  auto* found = root.findChild<T*>(QString::fromLatin1(name));
  if (!found) ADD_FAILURE() << "no widget named " << name;
  return found;
}

}  // namespace velmora::testing
