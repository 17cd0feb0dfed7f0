#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloMacCore/Platform/X11Permissions.hpp"

namespace velmora {

class DispatchQueue;

// Whether this display lets the application do one thing a host needs, and what to do when it
// does not. The check talks to the X server, so it runs on a queue of the model's own; only its
// answer comes back, on the main thread, and an answer overtaken by a newer check is dropped.
// X11 has no per-application prompt: a request checks again and, when the answer is still no,
// adds what to do next. Main thread only.
class MacPermissionModel : public QObject {
  Q_OBJECT
 public:
  using Check = std::function<X11PermissionStatus()>;

  ~MacPermissionModel() override;

  // None until the first answer.
  std::optional<X11PermissionStatus> status() const { return status_; }
  bool granted() const { return status_ == X11PermissionStatus::granted; }
  bool checked() const { return status_.has_value(); }
  const QString& message() const { return message_; }

  void refresh();
  void requestFromUser();

 signals:
  void changed();

 protected:
  struct Texts {
    QString unchecked;
    QString granted;
    QString notGranted;
    QString displayUnreachable;
    QString waylandOnly;
    QString noDisplay;
    QString requestNote;  // appended after a request the display still refuses
  };

  MacPermissionModel(Check check, Texts texts, QObject* parent);

 private:
  void start(bool requested);

  Check check_;
  Texts texts_;
  std::unique_ptr<DispatchQueue> queue_;
  std::uint64_t request_ = 0;
  std::optional<X11PermissionStatus> status_;
  QString message_;
};

// Screen capture: the display opens and its root window can be read.
class MacScreenPermissionModel final : public MacPermissionModel {
  Q_OBJECT
 public:
  enum class State { unchecked, granted, notGranted };

  // None: the display of this session's environment.
  explicit MacScreenPermissionModel(Check check = {}, QObject* parent = nullptr);

  State state() const;
  // "화면 캡처 (X11) · …" for the row's heading.
  QString title() const;
};

// Input injection: the display takes synthetic keyboard and mouse input (XTEST).
class MacInputPermissionModel final : public MacPermissionModel {
  Q_OBJECT
 public:
  // None: the display of this session's environment.
  explicit MacInputPermissionModel(Check check = {}, QObject* parent = nullptr);
};

}  // namespace velmora
