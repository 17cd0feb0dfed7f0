// Text and images on the real X clipboard of a private server, copied and pasted by a second X
// client: the kind taken, the refusals, the limits at their boundaries, and what a write offers.
#include <gtest/gtest.h>

#include <QMimeData>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "KeloAppleModels/AppleClipboardAdapter.hpp"
#include "KeloAppleModels/AppleClipboardImage.hpp"
#include "KeloAppleModels/ClipboardPeerFixture.hpp"
#include "KeloAppleModels/ClipboardTestImages.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using Kind = AppleClipboardAdapter::Snapshot::Kind;
using testing::errorOf;
using Targets = testing::X11ClipboardPeer::Targets;

const std::string utf8Target = "UTF8_STRING";

Bytes smallPNG() { return testing::encoded(QImage(4, 3, QImage::Format_ARGB32), "png"); }
Bytes smallTIFF() { return testing::encoded(QImage(4, 3, QImage::Format_RGB32), "tiff"); }

// `bytes` UTF-8 bytes of Hangul (three bytes each) and ASCII.
std::string textOfSize(std::size_t bytes) {
  // For 102,400 bytes the loop adds 34,133 syllables, or 102,399 bytes, and one letter fills the
  // rest. A limit counted in characters instead of bytes would let such a text through far beyond
  // its size.
  std::string text;
  while (text.size() + 3 <= bytes) text += "가";
  text.append(bytes - text.size(), 'a');
  return text;
}

class AppleClipboardAdapterTest : public testing::ClipboardPeerTest {};

TEST_F(AppleClipboardAdapterTest, CaptureTakesPNGThenTIFFThenTextAndRefusesCopiedFiles) {
  const Bytes png = smallPNG();
  const Bytes tiff = smallTIFF();
  const Bytes uris = toBytes("file:///tmp/a\r\n");
  struct Case {
    const char* name;
    Targets targets;
    // Holds either the kind that should be taken or the error that should come back, so accepted
    // and refused offers share one table.
    std::variant<Kind, PSCDataError> expected;
  } cases[] = {
      {"PNG and TIFF of one image", {{"image/tiff", tiff}, {"image/png", png}}, Kind::png},
      {"TIFF and text", {{utf8Target, toBytes("x")}, {"image/tiff", tiff}}, Kind::tiff},
      {"a rich copy", {{"text/html", toBytes("<b>x</b>")}, {utf8Target, toBytes("x")}, {"image/png", png}}, Kind::png},
      {"text", {{utf8Target, toBytes("안녕")}, {"text/plain;charset=utf-8", toBytes("안녕")}}, Kind::text},
      {"text and a URI list", {{utf8Target, toBytes("/tmp/a")}, {"text/uri-list", uris}}, PSCDataError::invalidPath},
      {"an image and a URI list", {{"image/png", png}, {"text/uri-list", uris}}, PSCDataError::invalidPath},
      {"a file manager's copy",
       {{utf8Target, toBytes("/tmp/a")}, {"x-special/gnome-copied-files", toBytes("copy\nfile:///tmp/a")}},
       PSCDataError::invalidPath},
      {"nothing usable", {{"application/x-other", toBytes("x")}}, PSCDataError::malformed},
      {"an offered image that never comes", {{"image/png", {}}}, PSCDataError::malformed},
  };
  for (const auto& c : cases) {
    copy(c.targets);
    auto snapshot = AppleClipboardAdapter::capture();
    // A refused capture has no snapshot, so the checks below are skipped for it.
    if (const auto* error = std::get_if<PSCDataError>(&c.expected)) {
      EXPECT_EQ(errorOf(snapshot), *error) << c.name;
      continue;
    }
    ASSERT_TRUE(snapshot) << c.name << ": " << describe(snapshot.error());
    EXPECT_EQ(snapshot->kind, std::get<Kind>(c.expected)) << c.name;
    // A snapshot fills only the field of its kind: image bytes pass through unchanged and leave
    // the text empty, while text leaves the data empty.
    const Bytes expected = snapshot->kind == Kind::png ? png : snapshot->kind == Kind::tiff ? tiff : Bytes{};
    EXPECT_EQ(snapshot->data, expected) << c.name;
    EXPECT_EQ(snapshot->text, snapshot->kind == Kind::text ? "안녕" : "") << c.name;
  }
}

TEST_F(AppleClipboardAdapterTest, TextAndPNGLimitsHoldAtTheirBoundaries) {
  const std::string longest = textOfSize(KeloClipboardRules::maxText);
  const Bytes largestPNG = testing::pngOfSize(smallPNG(), KeloClipboardRules::maxPNG);
  struct Case {
    const char* name;
    Targets targets;
    // capture() and read() have separate expectations because read() also applies the rules for
    // admitted content. A NUL is within the size limit, so it passes the capture and is refused
    // only by the read.
    std::optional<PSCDataError> captureError;
    std::optional<PSCDataError> readError;
  } cases[] = {
      {"102,400 bytes of UTF-8", {{utf8Target, toBytes(longest)}}, std::nullopt, std::nullopt},
      {"one byte more", {{utf8Target, toBytes(longest + "a")}}, PSCDataError::limit, PSCDataError::limit},
      {"a NUL, admitted only later", {{utf8Target, toBytes(std::string("a\0b", 3))}}, std::nullopt, PSCDataError::limit},
      {"a PNG of 5,242,880 bytes", {{"image/png", largestPNG}}, std::nullopt, std::nullopt},
      {"one byte more", {{"image/png", testing::pngOfSize(smallPNG(), KeloClipboardRules::maxPNG + 1)}},
       PSCDataError::limit, PSCDataError::limit},
  };
  for (const auto& c : cases) {
    copy(c.targets);
    EXPECT_EQ(errorOf(AppleClipboardAdapter::capture()), c.captureError) << c.name;
    auto content = AppleClipboardAdapter::read();
    EXPECT_EQ(errorOf(content), c.readError) << c.name;
    // Refused content has no value to compare with the offer.
    if (!content) continue;
    const Bytes& offered = c.targets[0].second;
    // What was accepted must be exactly what the peer offered, so text at the limit is neither cut
    // nor altered.
    EXPECT_EQ(content->isText() ? toBytes(*content->textValue()) : *content->pngValue(), offered) << c.name;
  }
  // The same refusal without a clipboard, which places the NUL check in admitted().
  EXPECT_EQ(errorOf(AppleClipboardAdapter::admitted(PSCClipboardContent::text(std::string("a\0b", 3)))),
            PSCDataError::limit);
}

TEST_F(AppleClipboardAdapterTest, ImagesAreReadWithinTheirHeadersClaimsAndTurnedUpright) {
  struct Case {
    const char* name;
    Targets targets;
    std::optional<PSCDataError> error;
  } cases[] = {
      {"PNG claiming 8193 x 1", {{"image/png", testing::pngClaiming(8193, 1)}}, PSCDataError::limit},
      {"PNG claiming 4097 x 4097", {{"image/png", testing::pngClaiming(4097, 4097)}}, PSCDataError::limit},
      {"TIFF claiming 8193 x 1", {{"image/tiff", testing::tiffImage(8193, 1, Bytes(3))}}, PSCDataError::limit},
      {"TIFF claiming 4097 x 4097", {{"image/tiff", testing::tiffImage(4097, 4097, Bytes(3))}}, PSCDataError::limit},
  };
  for (const auto& c : cases) {
    copy(c.targets);
    EXPECT_EQ(errorOf(AppleClipboardAdapter::read()), c.error) << c.name;
  }

  // Orientation 6: stored 6 x 2, shown 2 x 6.
  copy({{"image/tiff", testing::tiffImage(6, 2, Bytes(6 * 2 * 3, 0x80), 6)}});
  auto content = AppleClipboardAdapter::read();
  ASSERT_TRUE(content) << describe(content.error());
  ASSERT_TRUE(content->isPNG());
  // The size is taken from the decoded PNG, so the turn has been applied to the pixels themselves
  // and does not depend on a reader that honours an orientation tag.
  EXPECT_EQ(testing::decoded(*content->pngValue(), "png").size(), QSize(2, 6));
}

TEST_F(AppleClipboardAdapterTest, AWriteOffersOneRepresentationToOtherApplications) {
  const Bytes png = smallPNG();
  struct Case {
    const char* name;
    PSCClipboardContent content;
    std::string target;
  } cases[] = {
      {"text", PSCClipboardContent::text("붙여넣기 ✓"), utf8Target},
      {"png", PSCClipboardContent::png(png), "image/png"},
  };
  for (const auto& c : cases) {
    // Read just before the write, so that the comparison below shows this write moved the count.
    const auto before = AppleClipboardAdapter::changeCount();
    ASSERT_TRUE(AppleClipboardAdapter::write(c.content)) << c.name;
    EXPECT_GT(AppleClipboardAdapter::changeCount(), before) << c.name;
    // Asks through the second client, so the test sees what other applications are offered and not
    // what this process believes it set.
    auto offered = answer(peer->targets());
    ASSERT_TRUE(offered) << c.name;
    // Counts every image target, because a second image format beside image/png would break the
    // rule of one representation. Text must not be offered along with an image, nor an image along
    // with text.
    const auto images = std::count_if(offered->begin(), offered->end(), [](const std::string& t) { return t.starts_with("image/"); });
    const bool hasText = std::find(offered->begin(), offered->end(), utf8Target) != offered->end();
    EXPECT_EQ(images, c.content.isPNG() ? 1 : 0) << c.name;
    EXPECT_EQ(hasText, c.content.isText()) << c.name;
    auto bytes = answer(peer->read(c.target));
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, c.content.isText() ? toBytes(*c.content.textValue()) : png) << c.name;
  }
}

TEST_F(AppleClipboardAdapterTest, RefusedWritesLeaveTheClipboardAlone) {
  copy({{utf8Target, toBytes("kept")}});
  // Taken after the peer's copy, so a later difference could only come from one of the refused
  // writes.
  const auto before = AppleClipboardAdapter::changeCount();
  struct Case {
    const char* name;
    PSCClipboardContent content;
    PSCDataError error;
  } cases[] = {
      {"NUL", PSCClipboardContent::text(std::string("a\0b", 3)), PSCDataError::limit},
      {"too long", PSCClipboardContent::text(textOfSize(KeloClipboardRules::maxText + 1)), PSCDataError::limit},
      {"not UTF-8", PSCClipboardContent::text("\xc3"), PSCDataError::invalidUTF8},
      {"a PNG that does not decode", PSCClipboardContent::png(testing::pngClaiming(8, 8)), PSCDataError::malformed},
      {"32 bytes of PNG", PSCClipboardContent::png(Bytes(32, 0)), PSCDataError::malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(AppleClipboardAdapter::write(c.content)), c.error) << c.name;
  // The same 32 bytes are malformed for write() but limit for writeValidated(), so callers of the
  // two cannot expect the same error.
  EXPECT_EQ(errorOf(AppleClipboardAdapter::writeValidated(PSCClipboardContent::png(Bytes(32, 0)))), PSCDataError::limit);
  // Neither the count nor the peer's text has changed, so a refusal happens before the clipboard
  // is taken over.
  EXPECT_EQ(AppleClipboardAdapter::changeCount(), before);
  auto text = AppleClipboardAdapter::capture();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "kept");
}

// Data of this process's own clipboard that announces a change of the clipboard while it is
// being read, as the desktop does when another application copies.
class ChangingMimeData : public QMimeData {
 protected:
  QVariant retrieveData(const QString& type, QMetaType preferred) const override {
    // Announced from inside the read, before the data is returned. The data itself is still good,
    // so only the notice can make the capture stale.
    emit QGuiApplication::clipboard()->dataChanged();
    return QMimeData::retrieveData(type, preferred);
  }
};

TEST_F(AppleClipboardAdapterTest, ACopyDuringTheCaptureMakesItStale) {
  // setMimeData() hands the object over to the clipboard, so the test does not delete it.
  auto* mime = new ChangingMimeData();
  mime->setText("moving");
  QGuiApplication::clipboard()->setMimeData(mime);
  EXPECT_EQ(errorOf(AppleClipboardAdapter::capture()), PSCDataError::stale);
}

TEST_F(AppleClipboardAdapterTest, TIFFBytesAreBoundedAtCapture) {
  const Bytes tiff = smallTIFF();
  // The first size is exactly the limit and passes; one byte more is refused.
  for (const auto& [size, error] : {std::pair{AppleClipboardImage::maxTIFF, std::optional<PSCDataError>{}},
                                    std::pair{AppleClipboardImage::maxTIFF + 1, std::optional{PSCDataError::limit}}}) {
    // This process's own clipboard: a 72 MiB selection is more than one X transfer of the peer.
    QByteArray bytes(reinterpret_cast<const char*>(tiff.data()), static_cast<qsizetype>(tiff.size()));
    // Pads with zeros behind a real TIFF, so the beginning stays that of a valid file and only the
    // length differs between the two rows.
    bytes.resize(static_cast<qsizetype>(size), '\0');
    auto* mime = new QMimeData();
    mime->setData("image/tiff", bytes);
    QGuiApplication::clipboard()->setMimeData(mime);
    auto snapshot = AppleClipboardAdapter::capture();
    EXPECT_EQ(errorOf(snapshot), error) << size;
    // A refused capture has no data to measure, so the length is compared only for the accepted
    // one.
    EXPECT_EQ(snapshot ? snapshot->data.size() : size, size);
  }
}

}  // namespace
}  // namespace velmora
