// The main window: a start page ("Control Panel") with one button per
// feature, a tab per opened feature, and one feature view on show at a time,
// built afresh each time its tab is selected.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <array>

#include "app/TabBarStyle.h"
#include "app/ViewControllers.h"

namespace vigil {

class ClientFacade;

// Index = start-page button tag = tab tag.
struct FeatureRow {
  const char* title;           // text key
  const char* viewController;  // class name
};
inline constexpr std::array<FeatureRow, 6> kFeatureTable{{
    {"Live Play", "ZVLiveViewController"},
    {"Device Manager", "ZVManagerViewController"},
    {"Remote Playback", "ZVRecordViewController"},
    {"日志记录", "ZVLogsViewController"},
    {"System Configuration", "ZVSystemViewController"},
    {"User Management", "ZVUserViewController"},
}};

// A start-page button: a picture on the left, a title and a description.
class StartPageButton : public QPushButton {
 public:
  StartPageButton(int tag, QWidget* parent);
  QLabel* titleLabel() const { return _title; }
  QLabel* descriptionLabel() const { return _description; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  friend class ZV2MainWindowController;
  bool hasFocusRing() const;
  int _tag;
  bool _keyboardFocus = false;
  QLabel* _title = nullptr;
  QLabel* _description = nullptr;
};

class ZV2MainWindowController : public QWidget {
 public:
  explicit ZV2MainWindowController(ClientFacade& client, QWidget* parent = nullptr);
  ~ZV2MainWindowController() override;

  void windowDidLoad();
  void setupTabBarView();
  void addDefaultTabItem();
  void initMainButton();

  void onMenuAction(int tag);
  void addNewTabWithTag(int tag);
  void didSelectedTagWithTag(int tag);
  void removeChildViewController();
  void addChildViewControllerWithClassName(const QString& className);

  // What the tab bar tells and asks its owner.
  void tabViewDidSelectTabViewItem(int index);
  bool tabViewShouldCloseTabViewItem(int index) const;
  void tabViewWillCloseTabViewItem(int index);
  void tabViewDidCloseTabViewItem();
  void tabViewCloseWindowForLastTabViewItem();
  QString tabViewToolTipForTabViewItem(int index) const;
  static QString accessibilityStringForTabView(int objectCount);
  // Closes a tab as its close button does; closing the last tab closes the window.
  void closeTab(int index);

  KXTabBar* tabBar() const { return _tabBar; }
  QWidget* mainView() const { return _mainView; }
  QWidget* mainLayoutView() const { return _mainLayoutView; }
  QWidget* bottomLayoutView() const { return _bottomLayoutView; }
  QLabel* userName() const { return _userName; }
  ZVBaseViewController* currentViewController() const { return _current; }
  StartPageButton* startButton(int tag) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void windowDidResize();
  void layoutMainView();

  ClientFacade& _client;
  QWidget* _mainLayoutView = nullptr;
  QWidget* _bottomLayoutView = nullptr;
  QLabel* _userName = nullptr;
  ZVBaseViewController* _current = nullptr;
  KXTabBar* _tabBar = nullptr;
  QWidget* _mainView = nullptr;
  StartPageButton* _logBt = nullptr;
  StartPageButton* _userManagerBt = nullptr;
  StartPageButton* _deviceManagerBt = nullptr;
  StartPageButton* _realPlay = nullptr;
  StartPageButton* _systermConfigeBt = nullptr;
  StartPageButton* _remotePlaybackbt = nullptr;
  bool _closing = false;
  // The tab whose feature is on show (selection notices for it change nothing).
  const KXTabBarItem* _shownItem = nullptr;
};

}  // namespace vigil
