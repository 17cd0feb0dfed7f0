#pragma once

#include <QColor>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>

#include "KeloMacCore/Engine/Facade/KeloRoutes.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerOptions.hpp"

namespace velmora {

// What the main window hands on to start an outgoing connection. It never carries a password.
struct DesktopConnectRequest {
  QString target;  // as typed, not trimmed
  bool asAlias = false;
  SessionRoutePolicy policy = SessionRoutePolicy::automatic;
  KeloViewerOptions options;
  // From a saved device's row: a password saved for the peer signs in without asking.
  bool savedPassword = false;
};

// The one-line verdict on the typed target under the connect page's target field.
struct DesktopReadiness {
  QString title;
  QString detail;
  QColor color;
  friend bool operator==(const DesktopReadiness&, const DesktopReadiness&) = default;
};

// The main window's decisions, kept free of widgets so that they can be checked as tables.
struct DesktopConnectionRules final {
  DesktopConnectionRules() = delete;

  static constexpr int codeMode = 0;
  static constexpr int aliasMode = 1;
  static constexpr int fixedPasswordMinimumLength = 8;

  static DesktopReadiness readiness(const QString& target, int targetMode, bool aliasLoading, bool gatewayReady);

  struct ConnectFacts {
    bool gatewayReady = false;
    bool viewerVisible = false;
    bool incomingBusy = false;
    bool aliasLoading = false;
  };
  // The start button (and "연결 시작" of the manual options): emptiness, not trimmed emptiness.
  static bool startEnabled(const QString& target, const ConnectFacts& facts);
  // Return in the target field tests only a target and the registration; the model refuses the rest.
  static bool returnStarts(const QString& target, bool gatewayReady);

  // The route checks of the connect action alone: the policy, or the Korean notice.
  static std::expected<SessionRoutePolicy, QString> routePolicy(const QString& route, bool tcpPunchAvailable);
  // The route and video checks of the connect action, in order; the error is the Korean notice.
  static std::expected<DesktopConnectRequest, QString> connectRequest(const QString& target, int targetMode,
                                                                      const QString& route, const QString& codec,
                                                                      int fps, bool tcpPunchAvailable);

  // The gateway port field: an unsigned 16-bit decimal with an optional sign, 1...65535.
  static std::optional<std::uint16_t> gatewayPort(const QString& text);

  // A fixed password grants control without a prompt, so a short one is refused.
  static bool fixedPasswordAcceptable(const QString& draft);

  // "v 1.2.3", with "  |  빌드 <stamp>" when there is a stamp; "v dev" without a version.
  static QString versionText(const std::optional<QString>& version, const std::optional<QString>& stamp);
};

}  // namespace velmora
