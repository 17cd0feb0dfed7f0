// The whole application moving files as a new user does: the host's user shares a writable
// folder; the viewer's user starts taking one large file, cancels it half-way, and in the same
// session sends one file up and takes another down, each arriving whole with the user's usual
// file mode and nothing left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "KeloMacApp/WholeApplicationSupport.hpp"
#include "KeloMacCore/Files/AppleReceivedModes.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"

namespace velmora::whole {
namespace {

constexpr std::uint64_t kLarge = 2ull << 30;  // long enough on loopback to be cancelled mid-way

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string sha256Of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hash;
  std::string block(1 << 20, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  return hexEncode(hash.finish());
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The percentage the footer's progress text ends in, if any.
std::optional<int> percentOf(const std::optional<QString>& text) {
  if (!text || !text->endsWith(QLatin1Char('%'))) return std::nullopt;
  const QString number = text->section(QStringLiteral(" · "), -1).chopped(1);
  bool ok = false;
  const int value = number.toInt(&ok);
  return ok ? std::optional<int>(value) : std::nullopt;
}

class WholeApplicationFilesTest : public WholeApplicationTest {
 protected:
  fs::path granted() const { return host_->home() / "공유 폴더"; }
  fs::path outgoing() const { return viewer_->home() / "보낼 것"; }
  fs::path incoming() const { return viewer_->home() / "받은 것"; }

  std::string footer() {
    std::string out;
    for (const char* cell : {"files-status", "files-progress-text", "files-result", "files-reconnect-help"})
      out += std::string(cell) + ": " + viewer_->shownText(QString::fromLatin1(cell)).value_or("(hidden)").toStdString() + "\n";
    return out;
  }

  // Drags the row from pane `from` onto pane `to`; until the sheet is idle again with `result`.
  void move(const char* from, const char* to, const QString& row, const QString& result) {
    const QJsonObject dragged = viewer_->call({{"op", "drag"}, {"name", from}, {"to", to}, {"row", row}});
    ASSERT_TRUE(dragged.value("ok").toBool()) << dragged.value("error").toString().toStdString();
    ASSERT_TRUE(dragged.value("accepted").toBool()) << "the pane refused the drop";
    EXPECT_TRUE(waitUntil(
        [&] {
          return viewer_->shownText(QStringLiteral("files-status")) == QStringLiteral("대기") &&
                 viewer_->shownText(QStringLiteral("files-result")) == result;
        },
        120s))
        << footer();
  }

  // No staging item anywhere under `root`.
  static std::vector<std::string> staging(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied))
      if (entry.path().filename().string().starts_with(".velmora-")) found.push_back(entry.path().string());
    return found;
  }
};

TEST_F(WholeApplicationFilesTest, ACancelledLargeDownloadLeavesTheSessionReadyForAnUploadAndADownload) {
  fs::create_directories(granted());
  {
    // Sparse: the host reads it fast and the disk holds nothing of it.
    const int file = ::open((granted() / "큰 파일.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::ftruncate(file, static_cast<off_t>(kLarge)), 0);
    ::close(file);
  }
  writeFile(granted() / "받을 파일.bin", randomBytes(24 << 20, 1));
  writeFile(outgoing() / "올릴 파일.bin", randomBytes(24 << 20, 2));
  fs::create_directories(incoming());

  std::optional<QString> oneTime;
  ASSERT_NO_FATAL_FAILURE(connectSharing(granted(), false, "whole-application-files-host-consent.png", oneTime));
  ASSERT_TRUE(fromToolbar(QStringLiteral("remote-files-button"))) << "no file button on the toolbar";
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-remote-table").contains("큰 파일.bin"); }, 20s))
      << rows(*viewer_, "files-remote-table").join(", ").toStdString();
  ASSERT_TRUE(typePath(*viewer_, "files-local-path", incoming()));
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-local-table").isEmpty(); }, 10s));

  // The large file comes down; once bytes are arriving, the user cancels.
  const QJsonObject dragged = viewer_->call(
      {{"op", "drag"}, {"name", "files-remote-table"}, {"to", "files-local-table"}, {"row", "큰 파일.bin"}});
  ASSERT_TRUE(dragged.value("accepted").toBool()) << dragged.value("error").toString().toStdString();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto percent = percentOf(viewer_->shownText(QStringLiteral("files-progress-text")));
        return viewer_->shownText(QStringLiteral("files-status")) == QStringLiteral("가져오는 중") && percent &&
               *percent >= 1 && *percent < 90;
      },
      60s))
      << footer();
  EXPECT_TRUE(viewer_->screenshot("whole-application-files-viewer-receiving.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("files-stop"))) << footer();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto progress = viewer_->shownText(QStringLiteral("files-progress-text"));
        return viewer_->shownText(QStringLiteral("files-status")) == QStringLiteral("대기") && progress &&
               progress->startsWith(QStringLiteral("취소됨 · "));
      },
      30s))
      << footer();
  EXPECT_EQ(viewer_->shownText(QStringLiteral("files-result")), QStringLiteral("취소됨 · 큰 파일.bin")) << footer();
  EXPECT_EQ(viewer_->shownText(QStringLiteral("files-reconnect-help")), std::nullopt) << footer();
  EXPECT_TRUE(waitEnabled(*viewer_, QStringLiteral("files-remote-refresh"))) << "the session still takes file work";
  EXPECT_TRUE(viewer_->screenshot("whole-application-files-viewer-cancelled.png"));
  EXPECT_TRUE(staging(incoming()).empty()) << ::testing::PrintToString(staging(incoming()));
  EXPECT_FALSE(fs::exists(incoming() / "큰 파일.bin"));

  // Up, in the same session.
  ASSERT_TRUE(typePath(*viewer_, "files-local-path", outgoing()));
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-local-table").contains("올릴 파일.bin"); }, 10s));
  ASSERT_NO_FATAL_FAILURE(
      move("files-local-table", "files-remote-table", "올릴 파일.bin", QStringLiteral("전송 완료 · 올릴 파일.bin")));
  EXPECT_EQ(sha256Of(granted() / "올릴 파일.bin"), sha256Of(outgoing() / "올릴 파일.bin"));
  EXPECT_EQ(modeOf(granted() / "올릴 파일.bin"), AppleReceivedModes::file()) << "the host's user's usual mode";
  EXPECT_TRUE(viewer_->screenshot("whole-application-files-viewer-sent.png"));

  // And down.
  ASSERT_TRUE(typePath(*viewer_, "files-local-path", incoming()));
  ASSERT_TRUE(waitUntil([&] { return rows(*viewer_, "files-local-table").isEmpty(); }, 10s));
  ASSERT_NO_FATAL_FAILURE(move("files-remote-table", "files-local-table", "받을 파일.bin",
                               QStringLiteral("가져오기 완료 · 받을 파일.bin")));
  EXPECT_EQ(sha256Of(incoming() / "받을 파일.bin"), sha256Of(granted() / "받을 파일.bin"));
  EXPECT_EQ(modeOf(incoming() / "받을 파일.bin"), AppleReceivedModes::file()) << "the viewer's user's usual mode";
  EXPECT_TRUE(viewer_->screenshot("whole-application-files-viewer-received.png"));
  EXPECT_TRUE(staging(incoming()).empty());
  EXPECT_TRUE(staging(granted()).empty());
  ASSERT_TRUE(viewer_->click(QStringLiteral("files-close")));

  // The settings page has nothing for the user to check: the cancelled file's staging went with it.
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("kelo-nav-4")); }, 10s));
  ASSERT_TRUE(waitShownText(*viewer_, QStringLiteral("kelo-page-title"), QStringLiteral("설정")));
  // The main window comes to the front, as the user brings it there to read the page.
  EXPECT_TRUE(viewer_->click(QStringLiteral("kelo-page-title")));
  const QJsonObject notice = viewer_->call({{"op", "text"}, {"name", "file-finalization-notice"}});
  EXPECT_FALSE(notice.value("visible").toBool()) << notice.value("text").toString().toStdString();
  EXPECT_TRUE(viewer_->screenshot("whole-application-files-viewer-settings.png"));

  std::vector<std::string> secrets;
  if (oneTime) secrets.push_back(oneTime->toStdString());
  quitBothLeavingNothing(secrets);
}

}  // namespace
}  // namespace velmora::whole
