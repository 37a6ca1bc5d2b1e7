// The directory page: one name field. On the Device Manager tab it adds a
// directory under the selected directory (or the tree's root); inside the
// device configuration page (a touch block set) it renames the selected
// node and the owner does the work.
#pragma once

#include <QWidget>

#include <functional>

#include "bridge/VXSModelItems.h"

class QLineEdit;
class QPushButton;

namespace vigil {

class ZVDirectoryViewController : public QWidget {
 public:
  explicit ZVDirectoryViewController(QWidget* parent = nullptr);

  void setItem(VXSDevNodeRef item) { _item = std::move(item); }
  const VXSDevNodeRef& item() const { return _item; }
  void setTouchBlock(std::function<void(int)> block) { _touchBlock = std::move(block); }

  // Placeholder, and the name with "Modify The Name" when the item has one.
  void awakeFromNib();
  QString nodeNameString() const;
  void onOk();
  void showNoSelectDirectAlert();

  QLineEdit* nameTextField() const { return _nameTextField; }
  QPushButton* okButton() const { return _okButton; }

 private:
  VXSDevNodeRef _item;
  QLineEdit* _nameTextField = nullptr;
  QPushButton* _okButton = nullptr;
  std::function<void(int)> _touchBlock;
};

}  // namespace vigil
