// A folder shown as a path control: a button naming the folder whose menu
// offers "Choose..." (an open panel for a directory) and the folder's path
// components from the folder itself upwards. Picking a component or a folder
// in the panel makes it the control's folder and runs the action. The
// delegate may shape the panel before it shows and the menu before it pops up.
#pragma once

#include <QFileDialog>
#include <QMenu>
#include <QString>
#include <QToolButton>

#include <functional>

namespace vigil {

class VXPathControl : public QToolButton {
 public:
  explicit VXPathControl(QWidget* parent = nullptr);

  void setPath(const QString& path);
  QString path() const { return _path; }
  // The menu as it pops up (built afresh each time, then handed to
  // willPopUpMenu).
  QMenu* pathMenu() const { return _menu; }
  // Fills the menu as it would pop up now.
  void rebuildMenu();
  // Runs the open panel (through the dialog runner); a confirmed folder
  // becomes the control's and runs the action.
  void chooseFolder();
  // An open panel for one directory (folders only, new ones may be made),
  // shaped by configure and run through the dialog runner; the chosen
  // folder, or empty when cancelled.
  static QString runFolderPanel(QWidget* parent, const QString& start,
                                const std::function<void(QFileDialog&)>& configure);

  // The clicked path component (or chosen folder), after it became the
  // control's folder.
  std::function<void(const QString& path)> action;
  std::function<void(QFileDialog& panel)> willDisplayOpenPanel;
  std::function<void(QMenu& menu)> willPopUpMenu;

 private:
  QString _path;
  QMenu* _menu = nullptr;
};

}  // namespace vigil
