#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloSavedDevices.hpp"

namespace velmora {

// The saved favourites and recent devices the pages bind to, scoped to the registration's gateway
// and aware of this device's own code. Every change re-reads the stored book, applies one
// mutation and confirms the write; a book it could not read is never written over. Main thread
// only; every operation completes before it returns.
class SavedDevicesModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    SavedGatewayScope gateway;
    std::string ownCode;  // empty while not registered
    std::vector<SavedDeviceEntry> entries;  // every gateway's, as last read or written
    QString message;
    bool available = false;

    bool operator==(const State&) const = default;
  };

  explicit SavedDevicesModel(std::unique_ptr<SavedDevicesPersistence> persistence, QObject* parent = nullptr);
  ~SavedDevicesModel() override;

  const State& state() const { return state_; }

  void reload();
  void setGateway(const SavedGatewayScope& gateway);
  void setOwnCode(const std::string& code);

  std::vector<SavedDeviceEntry> rows(bool favorites, std::string_view search) const;
  // The code to connect to for a listed address; none for another scope, an unlisted address or
  // the own code (with a notice).
  std::optional<std::string> selection(const SavedDeviceAddress& address);

  // True only when the stored book was changed and the write confirmed.
  bool saveFavorite(std::string_view code, std::string_view label, const SavedGatewayScope& expectedGateway);
  bool rename(const SavedDeviceAddress& address, std::string_view label);
  bool toggleFavorite(const SavedDeviceAddress& address);
  bool setFavorite(const SavedDeviceAddress& address, bool value);
  bool removeRecent(const SavedDeviceAddress& address);
  bool forget(const SavedDeviceAddress& address);
  // The first picture of a session to this address was shown; the address need not be listed.
  bool recordPresented(const SavedDeviceAddress& address, std::int64_t atMillis, std::string_view requestedRoute,
                       std::string_view codec);

 signals:
  // Once after the observed values changed.
  void changed();
  // A change by the user left the book without this device, as neither recent nor favourite.
  void deviceDropped(const SavedDeviceAddress& address);

 private:
  bool valid(const SavedDeviceAddress& address);
  bool listedChange(const SavedDeviceAddress& address, const SavedDevicesStore::Mutation& mutation);
  void refuse(const char* text);
  // The store's outcome becomes the observed values.
  void storeChanged();
  void publish();

  std::unique_ptr<SavedDevicesPersistence> persistence_;
  SavedDevicesStore store_;
  State state_;
};

}  // namespace velmora
