// The alias form's model over a scripted binding and a stored history it does not own alone:
// local refusals, the uncertain record written before a change goes out, confirmed and refused
// changes, waits that end without a result, late results, and damaged or full histories.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"

namespace velmora {
namespace {

constexpr const char* kInstall = "5f0c2a64-8f0e-4c0b-9a57-2b7f4e0c9d11";
constexpr const char* kCode = "555666777";
// Milliseconds, handed out by the form's clock, so that the time in a stored record can be
// compared exactly.
constexpr std::int64_t kNow = 1'765'000'000'000;

// Shown both when the user stops the wait and when an answer arrives after the conditions for a
// change have gone.
const QString kStopped = "대기를 중단했습니다. 이미 제출된 변경은 취소됐다고 보장할 수 없습니다. 서버에 다시 연결해 확인하세요.";

// The result is dereferenced unchecked, so the host has to be one that make() accepts. The install
// part is the same for all scopes here; they differ by host and port.
OwnAliasScope scopeOf(const std::string& host, std::uint16_t port = 17984) {
  return *OwnAliasScope::make(SavedGatewayScope{host, port}, kInstall);
}

// Keeps the stored history in memory. The model owns it through a unique_ptr, while the tests look
// into it through a raw pointer.
struct Document final : SavedDevicesPersistence {
  // Empty means that nothing has been stored yet, which is different from stored bytes that cannot
  // be decoded.
  std::optional<std::string> data;
  bool failWrites = false;
  int writes = 0;
  std::function<void()> onWrite;
  std::expected<std::optional<std::string>, SavedDevicesError> read() override { return data; }
  std::expected<void, SavedDevicesError> write(std::string_view bytes) override {
    // Counted before the hook and before a failure, so the number covers attempts and not just
    // successful writes. The hook runs while the old bytes are still in place, and a failed write
    // leaves them there.
    ++writes;
    if (onWrite) onWrite();
    if (failWrites) return std::unexpected(SavedDevicesError::unavailable);
    data = std::string(bytes);
    return {};
  }
  // Decodes the bytes anew on each call, so the tests see what was stored and not what the model
  // remembers. No data, undecodable data and a scope without a record all give nullopt. The record
  // is copied because the decoded history ends with the call.
  std::optional<OwnAliasRecord> record(const OwnAliasScope& scope) const {
    if (!data) return std::nullopt;
    auto history = OwnAliasHistory::decode(*data);
    if (!history) return std::nullopt;
    const auto* found = history->record(scope);
    return found ? std::optional(*found) : std::nullopt;
  }
};

// The engine's side of one binding: what it was asked to send and to withdraw. It is held by
// shared_ptr so that callbacks of an earlier binding still have it after the form has bound again.
struct Wire {
  struct Sent {
    std::string alias;
    std::string password;
    KeloAliasOperation operation;
    UUID id;
    std::function<void(AliasManagementModel::Result)> completion;
    // The stored record as it was at the moment of sending, which shows that the write came before
    // the send.
    std::optional<OwnAliasRecord> recordWhenSent;
  };
  // Returned by the first callback given to bind(). Tests turn it off at different moments to let
  // the conditions for a change lapse.
  bool allowed = true;
  std::vector<Sent> sent;
  std::vector<UUID> cancelled;
};

// Puts the model together with its storage, clock and wire. The clock callback holds this, so a
// Form must stay where it was constructed.
struct Form {
  Form() {
    testing::modelTestApplication();
    auto owned = std::make_unique<Document>();
    // Taken before ownership moves into the model; it stays valid as long as the model keeps the
    // storage.
    document = owned.get();
    model = std::make_unique<AliasManagementModel>(std::move(owned), [this] { return now; });
  }
  // Each call starts a new Wire, and f.wire then means the latest one. The callbacks capture their
  // own wire and the scope as it is now, so a test that wants another gateway has to change scope
  // before it binds.
  void bind(const std::string& code = kCode) {
    wire = std::make_shared<Wire>();
    auto w = wire;
    auto* doc = document;
    const auto bound = scope;
    model->bind([w] { return w->allowed; },
                 [w, doc, bound](const std::string& alias, std::string& password, KeloAliasOperation operation, UUID id,
                                 std::function<void(AliasManagementModel::Result)> completion) {
                   // Nothing is answered here. The completion is kept until a test calls it, which
                   // lets answers come late or after another binding.
                   w->sent.push_back({alias, password, operation, id, std::move(completion), doc->record(bound)});
                 },
                 [w](UUID id) { w->cancelled.push_back(id); }, scope, code);
  }
  // Answers the latest request, then drains the main loop so that the result has been handled when
  // the caller checks the state. A failed ASSERT leaves only this helper, not the test that called
  // it.
  void answer(AliasManagementModel::Result result) {
    wire->sent.back().completion(std::move(result));
    ASSERT_TRUE(testing::drainMain());
  }
  bool submit(const QString& alias, KeloAliasOperation operation = KeloAliasOperation::set,
              std::string password = "manage-1") {
    return model->submit(alias, std::move(password), operation);
  }
  std::optional<OwnAliasRecord> stored() const { return document->record(scope); }

  OwnAliasScope scope = scopeOf("gateway.velmora.invalid");
  std::int64_t now = kNow;
  Document* document = nullptr;
  std::unique_ptr<AliasManagementModel> model;
  std::shared_ptr<Wire> wire;
};

TEST(AliasManagementModel, LocalRefusalsSendAndWriteNothing) {
  struct Case {
    const char* name;
    QString alias;
    std::string password;
    QString message;  // empty: refused silently
    std::function<void(Form&)> arrange;
  };
  const QString badAlias = QString::fromUtf8(message(KeloAliasError::invalidAlias));
  const QString badPassword = QString::fromUtf8(message(KeloAliasError::invalidPassword));
  // A bad alias or password is refused with a message, while a form that may not act at all
  // refuses without one. In the first row the alias has the shape of an access code, so it is
  // refused although it is long enough.
  const std::vector<Case> cases = {
      {"an access code as alias", "123-456-789", "pw", badAlias, {}},
      {"a one-byte alias", "a", "pw", badAlias, {}},
      {"an empty password", "office", "", badPassword, {}},
      {"a password of 65 characters", "office", std::string(65, 'p'), badPassword, {}},
      {"a line feed in the password", "office", "pass\nword", badPassword, {}},
      {"not allowed", "office", "pw", {}, [](Form& f) { f.wire->allowed = false; }},
      {"unbound", "office", "pw", {}, [](Form& f) { f.model->unbind(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form f;
    f.bind();
    // Runs after bind(), so these rows take away something the form already had.
    if (c.arrange) c.arrange(f);
    EXPECT_FALSE(f.submit(c.alias, KeloAliasOperation::set, c.password));
    EXPECT_TRUE(f.wire->sent.empty());
    // The refusal comes before the uncertain record, so a change that was not attempted leaves no
    // trace in the history.
    EXPECT_EQ(f.document->writes, 0);
    EXPECT_EQ(f.model->state().message, c.message);
    EXPECT_FALSE(f.model->state().busy);
  }
}

TEST(AliasManagementModel, AChangeIsRecordedUncertainBeforeItGoesAndConfirmedAfter) {
  Form f;
  f.bind();
  EXPECT_EQ(f.model->summary(), "등록 상태 미확인");
  // From here the order is: the uncertain record is written, the request is sent, the form is
  // busy, and only the answer turns the record into a confirmed one.
  ASSERT_TRUE(f.submit("  Office-PC  "));
  ASSERT_EQ(f.wire->sent.size(), 1u);
  EXPECT_EQ(f.wire->sent[0].alias, "Office-PC") << "trimmed, case kept";
  EXPECT_EQ(f.wire->sent[0].password, "manage-1");
  ASSERT_TRUE(f.wire->sent[0].recordWhenSent);
  EXPECT_EQ(f.wire->sent[0].recordWhenSent->outcome, OwnAliasRecord::Outcome::uncertain);
  EXPECT_TRUE(f.model->state().busy);
  EXPECT_FALSE(f.submit("other")) << "one change at a time";

  f.answer(std::string("Office-PC"));
  EXPECT_FALSE(f.model->state().busy);
  EXPECT_EQ(f.model->state().confirmedAlias, "Office-PC");
  EXPECT_EQ(f.model->summary(), "Office-PC");
  EXPECT_EQ(f.model->state().message, "서버가 별칭 등록을 확인했습니다.");
  ASSERT_TRUE(f.stored());
  EXPECT_EQ(f.stored()->outcome, OwnAliasRecord::Outcome::set);
  EXPECT_EQ(f.stored()->alias, "Office-PC");
  EXPECT_EQ(f.stored()->code, kCode);
  EXPECT_EQ(f.stored()->atMillis, kNow);
  EXPECT_TRUE(f.model->historyCaption().isEmpty()) << "this binding's answer is shown instead";

  ASSERT_TRUE(f.submit("Office-PC", KeloAliasOperation::release));
  EXPECT_EQ(f.wire->sent[1].operation, KeloAliasOperation::release);
  // An empty string is the successful answer to a release. The confirmed alias is then present but
  // empty, which means known to be gone, unlike an absent value, which means not known.
  f.answer(std::string());
  EXPECT_EQ(f.model->state().confirmedAlias, "");
  EXPECT_EQ(f.model->summary(), "이번 연결에서 해제 확인");
  EXPECT_EQ(f.model->state().message, "서버가 별칭 해제를 확인했습니다.");
  EXPECT_EQ(f.stored()->outcome, OwnAliasRecord::Outcome::deleted);
}

TEST(AliasManagementModel, OnlyFailuresThatLeaveTheOutcomeOpenBlockTheForm) {
  // blocks tells whether the change may have taken effect all the same. A clear refusal lets the
  // user try again at once; a timeout or an unusable reply does not.
  struct Case {
    KeloAliasError error;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {KeloAliasError::aliasInUse, false}, {KeloAliasError::badPassword, false},
      {KeloAliasError::notOwner, false},   {KeloAliasError::unprotectedConnection, false},
      {KeloAliasError::timeout, true},     {KeloAliasError::invalidReply, true},
      {KeloAliasError::unavailable, true}, {KeloAliasError::uncertain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(message(c.error)));
    Form f;
    f.bind();
    ASSERT_TRUE(f.submit("office"));
    f.answer(std::unexpected(c.error));
    EXPECT_EQ(f.model->state().message, QString::fromUtf8(message(c.error)));
    EXPECT_EQ(f.model->available(), !c.blocks);
    EXPECT_EQ(f.submit("office2"), !c.blocks);
    // A failure leaves the record written before sending.
    EXPECT_EQ(f.stored()->outcome, OwnAliasRecord::Outcome::uncertain);
    EXPECT_EQ(f.model->historyCaption(), "이전 변경 결과 미확인 · 서버에 다시 확인하세요.");
  }
  // The next registration may try again.
  Form f;
  f.bind();
  ASSERT_TRUE(f.submit("office"));
  f.answer(std::unexpected(KeloAliasError::timeout));
  EXPECT_FALSE(f.model->available());
  // Binding again lifts the block, though the uncertain record remains in the history.
  f.bind();
  EXPECT_TRUE(f.model->available());
}

TEST(AliasManagementModel, StoppingTheWaitIsUncertainAndTellsTheEngine) {
  Form f;
  f.bind();
  ASSERT_TRUE(f.submit("office"));
  const UUID id = f.wire->sent[0].id;
  f.model->cancel();
  EXPECT_EQ(f.model->state().message, kStopped);
  EXPECT_FALSE(f.model->state().busy);
  // Stopping does not undo anything at the gateway, so the form stays blocked for this binding,
  // just as it does after a timeout.
  EXPECT_FALSE(f.model->available());
  ASSERT_EQ(f.wire->cancelled.size(), 1u);
  EXPECT_EQ(f.wire->cancelled[0], id);
  f.answer(std::string("office"));
  EXPECT_EQ(f.model->state().message, kStopped) << "the late answer is dropped";
  EXPECT_FALSE(f.model->state().confirmedAlias);
  EXPECT_EQ(f.stored()->outcome, OwnAliasRecord::Outcome::uncertain);
}

TEST(AliasManagementModel, AnswersOfAnEarlierBindingChangeNothing) {
  for (const bool rebind : {false, true}) {
    SCOPED_TRACE(rebind ? "bind" : "unbind");
    Form f;
    f.bind();
    ASSERT_TRUE(f.submit("office"));
    // bind() replaces f.wire, so the earlier wire has to be kept to answer through it.
    auto old = f.wire;
    if (rebind) f.bind();
    else f.model->unbind();
    // Leaving a binding withdraws its pending change, whether a new binding follows or not.
    ASSERT_EQ(old->cancelled.size(), 1u);
    EXPECT_EQ(old->cancelled[0], old->sent[0].id);
    // Called directly because f.answer() would look for the request on the new wire, which has
    // none.
    old->sent[0].completion(std::string("office"));
    ASSERT_TRUE(testing::drainMain());
    EXPECT_FALSE(f.model->state().confirmedAlias);
    EXPECT_TRUE(f.model->state().message.isEmpty());
    EXPECT_FALSE(f.model->state().busy);
    EXPECT_EQ(f.stored()->outcome, OwnAliasRecord::Outcome::uncertain);
  }
}

TEST(AliasManagementModel, AnAnswerAfterTheConditionsWentReadsAsStopped) {
  Form f;
  f.bind();
  ASSERT_TRUE(f.submit("office"));
  // The conditions lapse while the request is out. The answer then counts for nothing even though
  // it reports success: the id is withdrawn once and the record stays uncertain.
  f.wire->allowed = false;
  f.answer(std::string("office"));
  EXPECT_EQ(f.model->state().message, kStopped);
  EXPECT_EQ(f.wire->cancelled.size(), 1u);
  EXPECT_EQ(f.stored()->outcome, OwnAliasRecord::Outcome::uncertain) << "not recorded as confirmed";
}

// The conditions can go between the first check and the send (an observer of the busy notice, or
// the connection's evidence while the record is written): nothing reached the engine, so nothing
// is withdrawn and the form says the change was not sent. Only a written uncertain record keeps
// the form blocked, in agreement with that record.
TEST(AliasManagementModel, AChangeThatNeverLeftIsNotSentRatherThanStopped) {
  const QString notSent = "변경 요청을 보내지 않았습니다. 서버 연결을 확인한 뒤 다시 시도하세요.";
  struct Case {
    const char* name;
    bool duringWrite;
  };
  for (const Case c : {Case{"an observer of the busy notice", false}, Case{"while the record is written", true}}) {
    SCOPED_TRACE(c.name);
    Form f;
    f.bind();
    QMetaObject::Connection observer;
    if (c.duringWrite) {
      // Document stores the bytes after this hook, so the uncertain record is written although the
      // conditions went during the write.
      f.document->onWrite = [&f] { f.wire->allowed = false; };
    } else {
      // The busy notice comes before the write, so the change is given up with no record made.
      observer = QObject::connect(f.model.get(), &AliasManagementModel::changed, [&f] { f.wire->allowed = false; });
    }
    EXPECT_FALSE(f.submit("office"));
    // Both hooks have to go before allowed is turned on again, since a further notice or write
    // would turn it off once more. In the write case the connection is empty and there is nothing
    // to disconnect.
    QObject::disconnect(observer);
    f.document->onWrite = nullptr;
    EXPECT_TRUE(f.wire->sent.empty());
    EXPECT_TRUE(f.wire->cancelled.empty()) << "no withdrawal of an id the engine never saw";
    EXPECT_FALSE(f.model->state().busy);
    EXPECT_EQ(f.model->state().message, notSent);
    EXPECT_EQ(f.stored().has_value(), c.duringWrite);
    f.wire->allowed = true;
    EXPECT_EQ(f.model->available(), !c.duringWrite) << "blocked only while a record says the outcome is open";
    f.bind();
    EXPECT_TRUE(f.model->available());
  }
}

TEST(AliasManagementModel, AnUnreadableHistoryIsNeverWrittenOverButChangesStillGo) {
  Form f;
  // The model cannot read this version. It must neither replace the bytes nor let them keep a
  // change from being sent.
  f.document->data = "{\"entries\":[],\"version\":2}";
  f.bind();
  EXPECT_EQ(f.model->state().historyMessage, "기존 확인 기록을 읽지 못했습니다. 덮어쓰지 않았습니다. 다시 읽어 주세요.");
  ASSERT_TRUE(f.submit("office"));
  f.answer(std::string("office"));
  EXPECT_EQ(f.model->state().confirmedAlias, "office");
  // Neither the uncertain record nor the confirmed one was attempted, and forgetting below does
  // not write either.
  EXPECT_EQ(f.document->writes, 0);
  EXPECT_EQ(*f.document->data, "{\"entries\":[],\"version\":2}");
  f.model->forgetRememberedAlias();
  EXPECT_EQ(f.document->writes, 0);

  // Repaired elsewhere: reading again brings the history back.
  f.document->data.reset();
  f.model->reloadRememberedAlias();
  EXPECT_TRUE(f.model->state().historyMessage.isEmpty());
}

TEST(AliasManagementModel, AFailedWriteSaysSoAndStopsFurtherWrites) {
  Form f;
  f.bind();
  // Set after bind(), so the history was read without trouble and the first failure is the
  // uncertain record of this change.
  f.document->failWrites = true;
  ASSERT_TRUE(f.submit("office"));
  EXPECT_EQ(f.model->state().historyMessage, "서버 동작과 별개로 로컬 확인 기록 저장에 실패했습니다. 다시 읽어 주세요.");
  f.answer(std::string("office"));
  EXPECT_EQ(f.model->state().message, "서버가 별칭 등록을 확인했습니다.") << "the gateway's answer still shows";
  // One attempt, the uncertain record. The confirmation is not written after that failure.
  EXPECT_EQ(f.document->writes, 1);
}

TEST(AliasManagementModel, HistoryCaptionNamesWhereTheRecordWasMade) {
  Form f;
  f.bind();
  ASSERT_TRUE(f.submit("office"));
  f.answer(std::string("office"));
  // A new binding no longer has the confirmed answer of the last one, so the caption now comes
  // from the stored record.
  f.bind();
  EXPECT_EQ(f.model->historyCaption(), "이전에 확인한 기록: office · 현재 서버 상태는 미확인입니다.");
  // The record belongs to the gateway, not to the access code. Under another code it is still
  // found, but the caption says it came from an earlier number.
  f.bind("111222333");
  EXPECT_EQ(f.model->historyCaption(), "이전 접속번호에서 확인한 기록: office · 현재 서버 상태는 미확인입니다.");

  f.model->forgetRememberedAlias();
  EXPECT_FALSE(f.model->state().remembered);
  EXPECT_FALSE(f.stored());
  EXPECT_EQ(f.model->state().historyMessage, "로컬 확인 기록만 지웠습니다. 서버 별칭은 변경하지 않았습니다.");
  EXPECT_TRUE(f.wire->sent.empty()) << "the gateway is not asked";
}

TEST(AliasManagementModel, AFullHistoryKeepsItsGatewaysAndSaysSo) {
  Form f;
  OwnAliasHistory full;
  // Sixteen gateways fill the history, and the form's own gateway is not among them.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(full.update(scopeOf("gateway-" + std::to_string(i) + ".invalid"), kCode, "alias" + std::to_string(i),
                            kNow));
  }
  f.document->data = *full.encoded();
  const std::string before = *f.document->data;
  f.bind();
  EXPECT_TRUE(f.model->state().historyFull);
  // A full history is reported by its own flag and is not treated as damage.
  EXPECT_TRUE(f.model->state().historyMessage.isEmpty());
  ASSERT_TRUE(f.submit("office")) << "the change itself still goes";
  f.answer(std::string("office"));
  EXPECT_EQ(f.model->state().confirmedAlias, "office");
  EXPECT_EQ(*f.document->data, before) << "no gateway was evicted";
  EXPECT_TRUE(f.model->state().historyFull);

  // A gateway already in the history records as before.
  f.scope = scopeOf("gateway-3.invalid");
  f.bind();
  EXPECT_FALSE(f.model->state().historyFull);
  ASSERT_TRUE(f.submit("office"));
  f.answer(std::string("office"));
  EXPECT_EQ(f.stored()->alias, "office");
}

}  // namespace
}  // namespace velmora
