#pragma once

#include <QObject>
#include <QString>

namespace velmora {

// The main window's own state: what the user typed and chose, and which sheet or panel is open.
// It lives as long as the window and is never stored. Main thread only.
class DesktopViewState final : public QObject {
  Q_OBJECT

 public:
  explicit DesktopViewState(QString defaultGatewayHost, QObject* parent = nullptr)
      : QObject(parent), gatewayHost_(std::move(defaultGatewayHost)) {}

  QString target() const { return target_; }
  int targetMode() const { return targetMode_; }
  bool manual() const { return manual_; }
  QString route() const { return route_; }
  QString codec() const { return codec_; }
  int fps() const { return fps_; }
  QString message() const { return message_; }
  QString gatewayHost() const { return gatewayHost_; }
  QString gatewayPort() const { return gatewayPort_; }
  QString fixedPasswordDraft() const { return fixedPasswordDraft_; }
  bool aliasSheet() const { return aliasSheet_; }
  bool moreMenu() const { return moreMenu_; }

  void setTarget(const QString& value) { setChoice(target_, value); }
  void setTargetMode(int value) { setChoice(targetMode_, value); }
  void setManual(bool value) { set(manual_, value); }
  void setRoute(const QString& value) { setChoice(route_, value); }
  void setCodec(const QString& value) { setChoice(codec_, value); }
  void setFps(int value) { setChoice(fps_, value); }
  void setMessage(const QString& value) { set(message_, value); }
  void setGatewayHost(const QString& value) { set(gatewayHost_, value); }
  void setGatewayPort(const QString& value) { set(gatewayPort_, value); }
  void setFixedPasswordDraft(const QString& value) { set(fixedPasswordDraft_, value); }
  void setAliasSheet(bool value) { set(aliasSheet_, value); }
  void setMoreMenu(bool value) { set(moreMenu_, value); }

 signals:
  // After any field changed.
  void changed();
  // After the target, its mode, the route, the codec or the frame rate changed, once the
  // window has heard of it through changed().
  void connectionChoiceChanged();

 private:
  template <class T>
  bool set(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    emit changed();
    return true;
  }
  template <class T>
  void setChoice(T& field, const T& value) {
    if (set(field, value)) emit connectionChoiceChanged();
  }

  QString target_;
  int targetMode_ = 0;
  bool manual_ = false;
  QString route_ = QStringLiteral("AUTO");
  QString codec_ = QStringLiteral("H264");
  int fps_ = 60;
  QString message_;
  QString gatewayHost_;
  QString gatewayPort_ = QStringLiteral("17984");
  QString fixedPasswordDraft_;
  bool aliasSheet_ = false;
  bool moreMenu_ = false;
};

}  // namespace velmora
