/*
 * Keeps an observable copy of the stored device book and turns user actions into single mutations
 * of it. Edits go through store_.change(), and the store's callback, storeChanged(), copies
 * entries, availability and notice into state_ and emits changed(). Edits of listed devices first
 * pass valid(), which ties them to the current gateway and the current entries. A refusal made
 * here leaves the book alone and at most sets a message. Gateway and own code are set from outside
 * and decide which addresses are accepted.
 */
#include "KeloAppleModels/SavedDevicesModel.hpp"

#include <algorithm>
#include <utility>

#include "KeloMacCore/Engine/Facade/KeloRegistrationRules.hpp"

namespace velmora {

namespace {

constexpr std::uint16_t kGatewayPort = 17984;

SavedGatewayScope defaultScope() {
  auto host = KeloRegistrationRules::defaultGatewayHost();
  auto scope = SavedGatewayScope::make(host, kGatewayPort);
  // The host is not moved into make(), because the fallback still needs it: when make() gives
  // nothing, the scope is built directly, so state_.gateway is set either way.
  return scope ? std::move(*scope) : SavedGatewayScope{std::move(host), kGatewayPort};
}

}  // namespace

// store_ refers to *persistence_, so the pointer must not be null, and persistence_ must stay
// declared before store_ to be built first and destroyed last.
SavedDevicesModel::SavedDevicesModel(std::unique_ptr<SavedDevicesPersistence> persistence, QObject* parent)
    : QObject(parent), persistence_(std::move(persistence)), store_(*persistence_) {
  state_.gateway = defaultScope();
  // Set before reload(), so that the first load can already reach state_.
  store_.setOnChange([this] { storeChanged(); });
  reload();
}

SavedDevicesModel::~SavedDevicesModel() = default;

void SavedDevicesModel::publish() { emit changed(); }

void SavedDevicesModel::storeChanged() {
  state_.entries = store_.book().entries();
  state_.available = store_.available();
  state_.message = QString::fromUtf8(message(store_.notice()));
  publish();
}

void SavedDevicesModel::refuse(const char* text) {
  state_.message = QString::fromUtf8(text);
  publish();
}

void SavedDevicesModel::reload() { store_.reload(); }

void SavedDevicesModel::setGateway(const SavedGatewayScope& gateway) {
  store_.invalidate();
  state_.gateway = gateway;
  // The own code goes with the gateway it was set under; until setOwnCode() is called again, no
  // code counts as this device's own.
  state_.ownCode.clear();
  // While the book is unavailable the message stays, so switching gateway does not wipe the
  // explanation.
  if (state_.available) {
    store_.clearNotice();
    state_.message.clear();
  }
  publish();
}

void SavedDevicesModel::setOwnCode(const std::string& code) {
  if (code == state_.ownCode) return;
  store_.invalidate();
  state_.ownCode = code;
  publish();
}

std::vector<SavedDeviceEntry> SavedDevicesModel::rows(bool favorites, std::string_view search) const {
  if (!state_.available) return {};
  return store_.book().rows(state_.gateway, favorites, search);
}

bool SavedDevicesModel::valid(const SavedDeviceAddress& address) {
  const auto& entries = state_.entries;
  // The entries cover every gateway, so being listed is not enough: the address must also belong
  // to the current one.
  if (state_.available && address.gateway == state_.gateway &&
      std::ranges::any_of(entries, [&](const SavedDeviceEntry& entry) { return entry.address == address; })) {
    return true;
  }
  refuse("현재 서버의 장치를 다시 선택하세요. 다른 서버의 저장 항목은 변경하지 않습니다.");
  return false;
}

std::optional<std::string> SavedDevicesModel::selection(const SavedDeviceAddress& address) {
  if (!valid(address)) return std::nullopt;
  if (address.code == state_.ownCode) {
    refuse("내 접속번호에는 원격으로 연결할 수 없습니다.");
    return std::nullopt;
  }
  return address.code;
}

bool SavedDevicesModel::saveFavorite(std::string_view code, std::string_view label,
                                     const SavedGatewayScope& expectedGateway) {
  if (store_.working()) return false;
  if (expectedGateway != state_.gateway) {
    refuse("접속 서버가 바뀌었습니다. 장치 목록에서 다시 선택하세요.");
    return false;
  }
  std::string digits;
  // Only spaces are dropped: "123 456 789" becomes "123456789", while "123-456-789" reaches make()
  // with its hyphens.
  std::ranges::copy_if(code, std::back_inserter(digits), [](char c) { return c != ' '; });
  auto address = SavedDeviceAddress::make(state_.gateway, std::move(digits));
  if (!address) {
    refuse("9자리 접속번호와 표시 이름을 확인하세요.");
    return false;
  }
  if (address->code == state_.ownCode) {
    refuse("내 접속번호는 상대 장치로 저장할 수 없습니다.");
    return false;
  }
  return store_.change([&](SavedDevicesBook& book) { return book.saveFavorite(*address, label); });
}

bool SavedDevicesModel::listedChange(const SavedDeviceAddress& address, const SavedDevicesStore::Mutation& mutation) {
  if (store_.working() || !valid(address)) return false;
  if (!store_.change(mutation)) return false;
  // Reads the entries after the change, so it relies on storeChanged() having refreshed them
  // before change() returned. An edit that keeps the device listed emits nothing here.
  if (std::ranges::none_of(state_.entries, [&](const SavedDeviceEntry& entry) { return entry.address == address; }))
    emit deviceDropped(address);
  return true;
}

bool SavedDevicesModel::rename(const SavedDeviceAddress& address, std::string_view label) {
  return listedChange(address, [&](SavedDevicesBook& book) { return book.rename(address, label); });
}

bool SavedDevicesModel::setFavorite(const SavedDeviceAddress& address, bool value) {
  return listedChange(address, [&](SavedDevicesBook& book) { return book.setFavorite(address, value); });
}

// The flag flipped is the stored one: another writer may have changed it since the list was shown.
bool SavedDevicesModel::toggleFavorite(const SavedDeviceAddress& address) {
  return listedChange(address, [&](SavedDevicesBook& book) -> SavedDevicesBook::Result<void> {
    const auto& entries = book.entries();
    auto entry = std::ranges::find(entries, address, &SavedDeviceEntry::address);
    // A device still shown but already gone from the book gives an error instead of being added
    // again. For one still there, a list showing true over a stored false ends with true stored.
    if (entry == entries.end()) return std::unexpected(SavedDevicesError::invalidEntry);
    return book.setFavorite(address, !entry->favorite);
  });
}

bool SavedDevicesModel::removeRecent(const SavedDeviceAddress& address) {
  return listedChange(address, [&](SavedDevicesBook& book) -> SavedDevicesBook::Result<void> {
    book.removeRecent(address);
    return {};
  });
}

bool SavedDevicesModel::forget(const SavedDeviceAddress& address) {
  return listedChange(address, [&](SavedDevicesBook& book) -> SavedDevicesBook::Result<void> {
    book.forget(address);
    return {};
  });
}

bool SavedDevicesModel::recordPresented(const SavedDeviceAddress& address, std::int64_t atMillis,
                                        std::string_view requestedRoute, std::string_view codec) {
  // Refuses without a message, and goes straight to change(), so valid() is not asked and
  // deviceDropped() is not emitted.
  if (store_.working() || address.gateway != state_.gateway || address.code == state_.ownCode) return false;
  return store_.change(
      [&](SavedDevicesBook& book) { return book.recordPresented(address, atMillis, requestedRoute, codec); });
}

}  // namespace velmora
