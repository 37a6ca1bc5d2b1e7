// The privacy policy, opened from the registration window.
#pragma once

#include <QWidget>

namespace vigil {

class PrivacyWindowController : public QWidget {
 public:
  explicit PrivacyWindowController(QWidget* parent = nullptr);
  void windowDidLoad();
};

}  // namespace vigil
