// Files copied in a file manager, as a second X client puts them on the real X clipboard: which
// URLs are taken as local files, how many, when a snapshot stops being current, and the URLs this
// process writes for a file manager to paste.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMimeData>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/AppleClipboardFilesAdapter.hpp"
#include "KeloAppleModels/ClipboardPeerFixture.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;

// Gives each test a folder with four files and a subfolder. The file names cover what URL escaping
// has to handle: a space, letters outside ASCII and a literal percent sign.
class AppleClipboardFilesAdapterTest : public testing::ClipboardPeerTest {
 protected:
  void SetUp() override {
    ClipboardPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each temporary stream closes at the end of its statement, so the file is on disk before a
    // test names it.
    for (const char* name : {"a.txt", "b c.txt", "사진.png", "50%.txt"}) std::ofstream(folder / name) << name;
    fs::create_directory(folder / "sub");
  }

  std::string uri(const std::string& name) const { return "file://" + folder.path().string() + "/" + name; }

  // Offers one list under both types, the second with the action line "copy" in front of the URLs.
  void copyList(const std::string& list) {
    copy({{"text/uri-list", toBytes(list)}, {"x-special/gnome-copied-files", toBytes("copy\n" + list)}});
  }

  test::TempDirectory folder;
};

TEST_F(AppleClipboardFilesAdapterTest, OnlyPlainLocalFileURLsAreTaken) {
  // Kept apart from uri() for the cases that put a host, user, port or other scheme in front of
  // the path.
  const std::string base = folder.path().string();
  struct Case {
    const char* name;
    std::string list;
    // No value means the capture must succeed.
    std::optional<PSCDataError> error;
  } cases[] = {
      {"a file", uri("a.txt"), std::nullopt},
      {"a folder", uri("sub"), std::nullopt},
      {"escaped characters", uri("b%20c.txt") + "\r\n" + uri("%EC%82%AC%EC%A7%84.png") + "\r\n" + uri("50%25.txt"),
       std::nullopt},
      {"localhost", "file://localhost" + base + "/a.txt", std::nullopt},
      {"comments and blank lines", "# copied\r\n\r\n" + uri("a.txt") + "\r\n", std::nullopt},
      {"another host", "file://example.invalid" + base + "/a.txt", PSCDataError::invalidPath},
      {"another scheme", "sftp://localhost" + base + "/a.txt", PSCDataError::invalidPath},
      {"a user", "file://me@localhost" + base + "/a.txt", PSCDataError::invalidPath},
      {"a port", "file://localhost:22" + base + "/a.txt", PSCDataError::invalidPath},
      {"a query", uri("a.txt?x=1"), PSCDataError::invalidPath},
      {"a fragment", uri("a.txt#top"), PSCDataError::invalidPath},
      {"a .. component", uri("sub/../a.txt"), PSCDataError::invalidPath},
      {"an escaped .. component", uri("sub/%2E%2E/a.txt"), PSCDataError::invalidPath},
      {"a . component", uri("./a.txt"), PSCDataError::invalidPath},
      {"relative", "file:a.txt", PSCDataError::invalidPath},
      {"a NUL", uri("a.txt%00"), PSCDataError::invalidPath},
      {"missing", uri("gone.txt"), PSCDataError::invalidPath},
      {"longer than 4,096 bytes", uri(std::string(4100, 'x')), PSCDataError::invalidPath},
      {"a name the peer refuses", uri("sub/x%3Ay"), PSCDataError::invalidName},
      {"one bad item spoils the copy", uri("a.txt") + "\r\n" + uri("gone.txt"), PSCDataError::invalidPath},
      {"no items", "# nothing\r\n", PSCDataError::limit},
  };
  // Each round replaces the clipboard's content, so the cases do not depend on each other. Only
  // the error is compared here; the decoded paths are checked below.
  for (const auto& c : cases) {
    copyList(c.list);
    auto snapshot = AppleClipboardFilesAdapter::capture();
    EXPECT_EQ(errorOf(snapshot), c.error) << c.name;
  }

  // Decoding is checked by the resulting paths, in the order of the list: %20 becomes a space, and
  // the six escaped bytes of the second name become its two letters of three UTF-8 bytes each.
  copyList(uri("b%20c.txt") + "\r\n" + uri("%EC%82%AC%EC%A7%84.png"));
  auto snapshot = AppleClipboardFilesAdapter::capture();
  ASSERT_TRUE(snapshot) << describe(snapshot.error());
  EXPECT_EQ(snapshot->urls, (std::vector<fs::path>{folder / "b c.txt", folder / "사진.png"}));
}

TEST_F(AppleClipboardFilesAdapterTest, OneToThirtyTwoItems) {
  // Makes f0 to f32, one more than is allowed, so that the 33rd item names a real file and can be
  // refused only for the count.
  for (int i = 0; i < 33; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << i;
  std::string list;
  // The line break after the last item lets f32 be appended to the same list further down.
  for (int i = 0; i < 32; ++i) list += uri("f" + std::to_string(i)) + "\r\n";
  copyList(list);
  auto snapshot = AppleClipboardFilesAdapter::capture();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->urls.size(), 32u);
  copyList(list + uri("f32"));
  EXPECT_EQ(errorOf(AppleClipboardFilesAdapter::capture()), PSCDataError::limit);
  // A clipboard without a file list gives the same error as a list without items.
  copy({{"UTF8_STRING", toBytes("no files")}});
  EXPECT_EQ(errorOf(AppleClipboardFilesAdapter::capture()), PSCDataError::limit);
}

TEST_F(AppleClipboardFilesAdapterTest, ASnapshotStopsBeingCurrentWithAnyCopy) {
  copyList(uri("a.txt"));
  auto first = AppleClipboardFilesAdapter::capture();
  ASSERT_TRUE(first);
  auto second = AppleClipboardFilesAdapter::capture();
  ASSERT_TRUE(second);
  // Two captures of unchanged content get different ids, yet the first stays current: a later
  // capture does not outdate an earlier one, only a clipboard change does.
  EXPECT_NE(first->id, second->id);
  EXPECT_TRUE(AppleClipboardFilesAdapter::isCurrent(*first));

  copyList(uri("a.txt"));  // the same files again
  EXPECT_FALSE(AppleClipboardFilesAdapter::isCurrent(*first));
  auto third = AppleClipboardFilesAdapter::capture();
  ASSERT_TRUE(third);
  // This process's own write counts as a change too, just like a copy by the other client.
  ASSERT_TRUE(AppleClipboardFilesAdapter::writeVerifiedURLs({folder / "a.txt"}));
  EXPECT_FALSE(AppleClipboardFilesAdapter::isCurrent(*third));
}

TEST_F(AppleClipboardFilesAdapterTest, WrittenURLsArePastedByAFileManagerAndReadBack) {
  const std::vector<fs::path> files{folder / "b c.txt", folder / "사진.png", folder / "50%.txt", folder / "sub"};
  ASSERT_TRUE(AppleClipboardFilesAdapter::writeVerifiedURLs(files));
  auto list = answer(peer->read("text/uri-list"));
  ASSERT_TRUE(list);
  // The slash is left out of the escaping, so the separators stay as they are while the rest of
  // the path is encoded as in a URL.
  const std::string base = QByteArray::fromStdString(folder.path().string()).toPercentEncoding("/").toStdString();
  // Every URL ends in CR LF, the last one included, the percent sign in "50%.txt" becomes %25, and
  // the folder gets no slash at its end.
  EXPECT_EQ(std::string(list->begin(), list->end()),
            "file://" + base + "/b%20c.txt\r\nfile://" + base + "/%EC%82%AC%EC%A7%84.png\r\nfile://" + base +
                "/50%25.txt\r\nfile://" + base + "/sub\r\n");
  auto copied = answer(peer->read("x-special/gnome-copied-files"));
  ASSERT_TRUE(copied);
  // Only the start is compared: the action line, one line feed, then the first URL.
  EXPECT_TRUE(std::string(copied->begin(), copied->end()).starts_with("copy\nfile://"));
  auto snapshot = AppleClipboardFilesAdapter::capture();
  ASSERT_TRUE(snapshot) << describe(snapshot.error());
  // Reading back gives the same paths in the same order, so writing and capturing agree on the
  // escaping.
  EXPECT_EQ(snapshot->urls, files);
}

TEST_F(AppleClipboardFilesAdapterTest, OnlyAbsolutePlainPathsAreWritten) {
  // The same existing file 33 times, so the count is the only ground for refusal.
  std::vector<fs::path> tooMany(33, folder / "a.txt");
  struct Case {
    const char* name;
    std::vector<fs::path> files;
  } cases[] = {
      {"none", {}},
      {"33", tooMany},
      {"relative", {"a.txt"}},
      {"a .. component", {folder / "sub" / ".." / "a.txt"}},
  };
  // An empty or overlong list is an invalidPath here, whereas capture() reports limit for both.
  // The ".." case reaches the adapter as written, because joining paths with / does not normalise
  // them.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(AppleClipboardFilesAdapter::writeVerifiedURLs(c.files)), PSCDataError::invalidPath) << c.name;
  }
}

// This process's own clipboard, announcing a change while its list is read.
class ChangingMimeData : public QMimeData {
 protected:
  // Runs when the reader asks for the data, so the change is announced after the capture has begun
  // and before it has the list.
  QVariant retrieveData(const QString& type, QMetaType preferred) const override {
    emit QGuiApplication::clipboard()->dataChanged();
    return QMimeData::retrieveData(type, preferred);
  }
};

TEST_F(AppleClipboardFilesAdapterTest, ACopyDuringTheCaptureRefusesIt) {
  // The clipboard takes ownership of the object in setMimeData(), so it is not deleted here.
  auto* mime = new ChangingMimeData();
  // The list names an existing file and would be accepted without the change in the middle.
  mime->setData("text/uri-list", QByteArray::fromStdString(uri("a.txt")));
  QGuiApplication::clipboard()->setMimeData(mime);
  EXPECT_EQ(errorOf(AppleClipboardFilesAdapter::capture()), PSCDataError::invalidPath);
}

}  // namespace
}  // namespace velmora
