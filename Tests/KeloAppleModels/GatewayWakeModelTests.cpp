// The wake form's model over a scripted binding: what it refuses before sending, the texts of each
// outcome, and results that arrive after the user stopped waiting or the binding changed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/GatewayWakeModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"

namespace velmora {
namespace {

// The far end of the binding. It only records what the model asks for, and the test decides when a
// request is answered, if at all.
struct Wire {
  struct Sent {
    std::string code;
    UUID id;
    // Kept so that an answer can be given late, even after the model has stopped waiting or was
    // bound elsewhere.
    std::function<void(GatewayWakeResult)> completion;
  };
  // Asked anew through a closure, so a test can withdraw permission in the middle of a request.
  bool allowed = true;
  std::vector<Sent> sent;
  std::vector<UUID> cancelled;
};

struct Bound {
  Bound() {
    testing::modelTestApplication();
    bind(model, wire);
  }
  // Static and given its own wire, so a test can bind the same model to a second one. The closures
  // hold the wire by shared pointer, which keeps the old one usable after a rebinding.
  static void bind(GatewayWakeModel& model, const std::shared_ptr<Wire>& wire) {
    model.bind([wire] { return wire->allowed; },
               [wire](const std::string& code, UUID id, std::function<void(GatewayWakeResult)> completion) {
                 wire->sent.push_back({code, id, std::move(completion)});
               },
               [wire](UUID id) { wire->cancelled.push_back(id); });
  }
  // Answers the last request as the engine would, from its queue, and lets the answer arrive.
  void answer(GatewayWakeResult result) {
    // Needs at least one recorded request. The completion alone is not enough: the result reaches
    // the state only once the main queue has been drained.
    wire->sent.back().completion(result);
    testing::drainMain();
  }

  GatewayWakeModel model;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
};

// These refusals come from the form's situation and not from the input, so they leave the whole
// state as it was, including the line of an earlier or running request.
TEST(GatewayWakeModel, RefusesBeforeSendingWithoutTouchingTheResultLine) {
  struct Case {
    const char* name;
    std::function<void(Bound&)> arrange;
  };
  const std::vector<Case> cases = {
      {"unbound", [](Bound& b) { b.model.unbind(); }},
      {"not allowed", [](Bound& b) { b.wire->allowed = false; }},
      {"busy", [](Bound& b) { ASSERT_TRUE(b.model.submit("987654321")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b;
    c.arrange(b);
    // Taken after the arrangement, because the busy case has already sent a request of its own.
    // The state below is a copy for the same comparison.
    const auto sent = b.wire->sent.size();
    const auto before = b.model.state();
    EXPECT_FALSE(b.model.submit("123456789"));
    EXPECT_EQ(b.wire->sent.size(), sent);
    EXPECT_EQ(b.model.state(), before);
  }
}

// Separators are dropped, so 123-456-789 goes out as 123456789. A name, a tenth digit or a leading
// zero is refused, and unlike the refusals above this one does write a message.
TEST(GatewayWakeModel, TargetsAreSentAsPlainCodesOrRefusedWithTheTargetText) {
  const QString refused = QString::fromUtf8(message(GatewayWakeError::invalidTarget));
  struct Case {
    QString typed;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"123-456-789", "123456789"},
      {" 123 456 789 ", "123456789"},
      {"office-mac", std::nullopt},
      {"1234567890", std::nullopt},
      {"012345678", std::nullopt},
      {QString(" ").repeated(30) + "123", std::nullopt},  // 33 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    Bound b;
    EXPECT_EQ(b.model.submit(c.typed), c.sent.has_value());
    if (c.sent) {
      ASSERT_EQ(b.wire->sent.size(), 1u);
      EXPECT_EQ(b.wire->sent[0].code, *c.sent);
      // The request is on its way but unanswered, so the form stays busy.
      EXPECT_TRUE(b.model.state().busy);
    } else {
      EXPECT_TRUE(b.wire->sent.empty());
      EXPECT_EQ(b.model.state().message, refused);
      EXPECT_FALSE(b.model.state().busy);
    }
  }
}

// A success is a number of devices, shown within the line as 3; an error shows the text of its own
// kind. Either way the form is free again afterwards.
TEST(GatewayWakeModel, EachOutcomeLeavesItsOwnLine) {
  struct Case {
    GatewayWakeResult result;
    QString line;
  };
  const std::vector<Case> cases = {
      {3, "서버가 주변 장치 3대에 깨우기 전달을 수락했습니다. 전원 켜짐은 확인되지 않았습니다."},
      {std::unexpected(GatewayWakeError::noProxy), QString::fromUtf8(message(GatewayWakeError::noProxy))},
      {std::unexpected(GatewayWakeError::limit), QString::fromUtf8(message(GatewayWakeError::limit))},
      {std::unexpected(GatewayWakeError::timeout), QString::fromUtf8(message(GatewayWakeError::timeout))},
      {std::unexpected(GatewayWakeError::unprotectedConnection),
       QString::fromUtf8(message(GatewayWakeError::unprotectedConnection))},
  };
  for (const auto& c : cases) {
    Bound b;
    ASSERT_TRUE(b.model.submit("123456789"));
    b.answer(c.result);
    EXPECT_FALSE(b.model.state().busy);
    EXPECT_EQ(b.model.state().message, c.line);
    EXPECT_TRUE(b.model.available()) << "the next request may go";
  }
}

// Cancelling takes effect at once, without waiting for the engine. The reply of 2 that still
// arrives must not overwrite the cancelled text.
TEST(GatewayWakeModel, StoppingTheWaitTellsTheEngineAndDropsTheLateReply) {
  Bound b;
  ASSERT_TRUE(b.model.submit("123456789"));
  const UUID id = b.wire->sent[0].id;
  b.model.cancel();
  EXPECT_FALSE(b.model.state().busy);
  EXPECT_EQ(b.model.state().message, QString::fromUtf8(message(GatewayWakeError::cancelled)));
  ASSERT_EQ(b.wire->cancelled.size(), 1u);
  EXPECT_EQ(b.wire->cancelled[0], id);
  b.answer(2);
  EXPECT_EQ(b.model.state().message, QString::fromUtf8(message(GatewayWakeError::cancelled)));
  // The id was already withdrawn, so a second cancel has nothing to send and the count stays at 1.
  b.model.cancel();
  EXPECT_EQ(b.wire->cancelled.size(), 1u) << "nothing outstanding";
}

// Both ways of leaving a gateway withdraw the open request through the old binding, since the new
// one has never heard of its id. The form starts out blank, and only a rebinding leaves it
// available.
TEST(GatewayWakeModel, ARebindingOrUnbindingAbandonsTheRequestAtTheOldGateway) {
  for (const bool rebind : {false, true}) {
    SCOPED_TRACE(rebind ? "bind" : "unbind");
    Bound b;
    ASSERT_TRUE(b.model.submit("123456789"));
    const UUID id = b.wire->sent[0].id;
    auto next = std::make_shared<Wire>();
    if (rebind) Bound::bind(b.model, next);
    else b.model.unbind();
    EXPECT_FALSE(b.model.state().busy);
    EXPECT_TRUE(b.model.state().message.isEmpty());
    ASSERT_EQ(b.wire->cancelled.size(), 1u);
    EXPECT_EQ(b.wire->cancelled[0], id);
    EXPECT_EQ(b.model.available(), rebind);
    // Answers on the first wire, which the fixture still holds, so this is a reply from the
    // gateway that was left behind.
    b.answer(5);
    EXPECT_TRUE(b.model.state().message.isEmpty()) << "the old binding's reply is dropped";
  }
}

// The reply counts 4 devices, but permission went while it was under way. The model does not show
// the number and withdraws the id instead.
TEST(GatewayWakeModel, AReplyAfterTheConditionsWentReadsAsCancelled) {
  Bound b;
  ASSERT_TRUE(b.model.submit("123456789"));
  b.wire->allowed = false;
  b.answer(4);
  EXPECT_FALSE(b.model.state().busy);
  EXPECT_EQ(b.model.state().message, QString::fromUtf8(message(GatewayWakeError::cancelled)));
  ASSERT_EQ(b.wire->cancelled.size(), 1u);
  EXPECT_EQ(b.wire->cancelled[0], b.wire->sent[0].id);
}

// The conditions can go between the first check and the send, for example in an observer of the
// busy notice: nothing reached the engine, so nothing is withdrawn and the next request may go.
TEST(GatewayWakeModel, ARequestThatNeverLeftIsNotReportedAsCancelled) {
  Bound b;
  // The notice of becoming busy is delivered within submit() itself, so permission disappears
  // after the first check has passed and before anything is sent.
  const auto observer = QObject::connect(&b.model, &GatewayWakeModel::changed, [&b] { b.wire->allowed = false; });
  EXPECT_FALSE(b.model.submit("123456789"));
  // Removed before the last submit(), or the observer would take permission away again there too.
  QObject::disconnect(observer);
  EXPECT_TRUE(b.wire->sent.empty());
  EXPECT_TRUE(b.wire->cancelled.empty()) << "no withdrawal of an id the engine never saw";
  EXPECT_FALSE(b.model.state().busy);
  // The text is that of an unavailable service, not of a cancelled request, because there was no
  // request to cancel.
  EXPECT_EQ(b.model.state().message, QString::fromUtf8(message(GatewayWakeError::unavailable)));
  b.wire->allowed = true;
  EXPECT_TRUE(b.model.available());
  EXPECT_TRUE(b.model.submit("123456789"));
}

}  // namespace
}  // namespace velmora
