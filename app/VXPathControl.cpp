/*
 * Keeps one folder path and lets the user replace it from the button's menu. Opening the menu
 * rebuilds it from the current path. Picking an entry or confirming the panel calls setPath first
 * and then action, so the callback finds the control already updated. setPath alone changes the
 * path and its display and runs no callback.
 */
#include "app/VXPathControl.h"

#include <QDir>
#include <QFileInfo>

#include "platform/Alerts.h"
#include "platform/Texts.h"

namespace vigil {

VXPathControl::VXPathControl(QWidget* parent) : QToolButton(parent) {
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextOnly);
  setMinimumWidth(160);
  _menu = new QMenu(this);
  setMenu(_menu);
  connect(_menu, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
}

void VXPathControl::setPath(const QString& path) {
  _path = path;
  // cleanPath drops a trailing slash, so "/a/b/" shows "b". The root has no file name and shows
  // the path itself.
  const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
  setText(name.isEmpty() ? path : name);
  setToolTip(path);
}

void VXPathControl::rebuildMenu() {
  _menu->clear();
  QAction* choose = _menu->addAction(npc::platform::text("Choose..."));
  connect(choose, &QAction::triggered, this, [this] { chooseFolder(); });
  // The folder, then each folder above it up to the root.
  QString at = QDir::cleanPath(_path);
  while (!at.isEmpty()) {
    const QString shown = QFileInfo(at).fileName().isEmpty() ? at : QFileInfo(at).fileName();
    QAction* a = _menu->addAction(shown);
    a->setData(at);
    a->setToolTip(at);
    // The path is captured by value because the loop moves on to the parent.
    connect(a, &QAction::triggered, this, [this, at] {
      setPath(at);
      if (action) action(at);
    });
    const QString up = QFileInfo(at).path();
    // The root is its own parent, so the walk must stop there: "/a/b" gives "b", "a" and "/".
    if (up == at || QFileInfo(at).isRoot()) break;
    at = up;
  }
  if (willPopUpMenu) willPopUpMenu(*_menu);
}

QString VXPathControl::runFolderPanel(QWidget* parent, const QString& start,
                                     const std::function<void(QFileDialog&)>& configure) {
  QFileDialog panel(parent);
  panel.setOption(QFileDialog::DontUseNativeDialog);
  panel.setFileMode(QFileDialog::Directory);
  panel.setOption(QFileDialog::ShowDirsOnly);
  panel.setOption(QFileDialog::ReadOnly, false);
  if (!start.isEmpty()) panel.setDirectory(start);
  if (configure) configure(panel);
  if (npc::platform::DialogRunner::shared().run(panel) != QDialog::Accepted) return {};
  const QStringList chosen = panel.selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

void VXPathControl::chooseFolder() {
  const QString chosen = runFolderPanel(window(), _path, willDisplayOpenPanel);
  // An empty result means cancelled: the folder stays and action does not run.
  if (chosen.isEmpty()) return;
  setPath(chosen);
  if (action) action(chosen);
}

}  // namespace vigil
