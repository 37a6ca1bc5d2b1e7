/*
 * Binds the playback controller to its views: the pane grid, the timeline, the pause and stop bar
 * and the two palette sections. Button clicks and released sliders go to the RecordController, and
 * positions come back through feedback, which moves the slider of that row. The controller and the
 * grid point at each other, so the constructor ties them once both exist and the destructor unties
 * them first. _pauseTag decides what the next click on the pause button does.
 */
#include "app/ZVRecordViewController.h"

#include <QHBoxLayout>
#include <QStyle>

#include "app/DisplayManager.h"
#include "app/ZVResultViewController.h"
#include "app/ZVSearchViewController.h"
#include "app/ZVTimelineView.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

ZVRecordViewController::ZVRecordViewController(QWidget* parent, RecordController::Factory factory)
    : ZVBaseViewController(parent) {
  setObjectName(QStringLiteral("ZVRecordViewController"));
  _leftSliderView = new QWidget(this);
  _leftSliderView->setGeometry(0, 0, kLeftWidth, 400);
  _displayManager = new VXDisplayManager(this);
  _recordController = RecordController::create(std::move(factory));
  _recordController->setDelegate(this);
  _timelineView = new ZVTimelineView(QRect(0, 0, 640, ZVTimelineView::kHeight), this);
  for (int row = 0; row < 4; ++row) {
    ZVSlider* s = _timelineView->sliderAt(row);
    // The seek is sent on release, not while dragging. The slider's range is in pixels of the
    // track, so the track's width goes along with the value.
    connect(s, &QSlider::sliderReleased, this, [this, s, row] {
      _recordController->onSeek(row, s->value(), width() - ZVTimelineView::kLabelWidth);
    });
  }
  _bar = new QWidget(this);
  auto* bar = new QHBoxLayout(_bar);
  bar->setContentsMargins(6, 3, 6, 3);
  bar->addStretch(1);
  _pauseBt = new QPushButton(_bar);
  _pauseBt->setObjectName(QStringLiteral("pauseButton"));
  connect(_pauseBt, &QPushButton::clicked, this, [this] { onPause(); });
  bar->addWidget(_pauseBt);
  _stopBt = new QPushButton(style()->standardIcon(QStyle::SP_MediaStop), text("Stop"), _bar);
  _stopBt->setObjectName(QStringLiteral("stopButton"));
  connect(_stopBt, &QPushButton::clicked, this, [this] { onStop(); });
  bar->addWidget(_stopBt);

  // Uses _leftSliderView and _recordController, and layoutViews below uses the palette it makes,
  // so it stands between them.
  _setupInspectorPalette();
  _displayManager->setMaxDisplayNum(4);
  _displayManager->setCurLayout(4);
  _recordController->setDisplayManager(_displayManager);
  _displayManager->setDelegate(_recordController.get());
  _pauseTag = 1;
  showPauseTag();
  layoutViews();
}

ZVRecordViewController::~ZVRecordViewController() {
  // The grid is a Qt child, deleted after this body, when the controller may be gone; the
  // controller is shared and may outlive the tab. Hence both back pointers are cleared before the
  // stopping starts.
  _displayManager->setDelegate(nullptr);
  _recordController->setDelegate(nullptr);
  _recordController->removeObservers();
  _recordController->onWaitStopAll();
  _recordController.reset();  // stops still running keep their own owners
}

void ZVRecordViewController::_setupInspectorPalette() {
  _resultViewController = new ZVResultViewController;
  _resultViewController->setRecordController(_recordController);
  _searchViewController = new ZVSearchViewController;
  _sectionView1 = new PXPaletteSectionView(_searchViewController, text("Query"));
  _sectionView2 = new PXPaletteSectionView(_resultViewController, text("Search Result"));
  _sectionView1->setDelegate(this);
  _sectionView2->setDelegate(this);
  _sectionView1->setState(1);
  _sectionView2->setState(0);
  _inspectorPalette = new PXPaletteContainer(_leftSliderView->rect(), _leftSliderView);
  _inspectorPalette->setSectionViews({_sectionView1, _sectionView2});
}

void ZVRecordViewController::layoutViews() {
  const int W = width(), H = height();
  const int top = std::max(0, H - ZVTimelineView::kHeight);
  _leftSliderView->setGeometry(0, 0, kLeftWidth, top);
  _inspectorPalette->setGeometry(_leftSliderView->rect());
  const int gridW = std::max(0, W - kLeftWidth);
  // In full screen the grid's geometry is left alone, so a resize of the tab does not shrink it
  // back.
  if (!_displayManager->isFullScreen())
    _displayManager->setGeometry(kLeftWidth, 0, gridW, std::max(0, top - kBarHeight));
  // With a width of 1000 and top at 500, the grid takes 740 by 464 and the bar the 36 below it.
  _bar->setGeometry(kLeftWidth, std::max(0, top - kBarHeight), gridW, kBarHeight);
  _timelineView->setGeometry(0, top, W, ZVTimelineView::kHeight);
}

void ZVRecordViewController::resizeEvent(QResizeEvent* event) {
  ZVBaseViewController::resizeEvent(event);
  layoutViews();
}

void ZVRecordViewController::didTouchHeadViewWith(PXPaletteSectionView* section) {
  PXPaletteSectionView* other = section == _sectionView1 ? _sectionView2 : _sectionView1;
  _inspectorPalette->setStateForSection(0, other, true);
}

void ZVRecordViewController::showPauseTag() {
  _pauseBt->setProperty("vxTag", _pauseTag);
  if (_pauseTag == 1) {
    _pauseBt->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    _pauseBt->setText(text("Pause"));
  } else {
    _pauseBt->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    _pauseBt->setText(text("Play"));
  }
}

void ZVRecordViewController::onPause() {
  // Tag 1 means playing and the button offers Pause; 2 means paused and it offers Play.
  if (_pauseTag == 1) {
    _recordController->onPause();
    _pauseTag = 2;
  } else {
    _recordController->onPlay();
    _pauseTag = 1;
  }
  showPauseTag();
}

void ZVRecordViewController::onStop() { _recordController->onStop(); }

void ZVRecordViewController::stopAll() { _recordController->stopAll(); }

void ZVRecordViewController::feedback(int start, int end, int current, int tag) {
  ZVSlider* s = _timelineView->sliderAt(tag);
  // An unknown row has no slider, and equal start and end would divide by zero.
  if (s == nullptr || end == start) return;
  if (s->isSliderDown()) return;  // the user holds the knob
  const int w = width() - ZVTimelineView::kLabelWidth;
  // The range follows the present width and is set first, since QSlider clamps a value to the
  // range it has.
  s->setRange(10, std::max(10, w - 10));
  // The casts keep the fraction: 150 between 100 and 200 is 0.5, where integers would give 0.
  const float share = static_cast<float>(current - start) / static_cast<float>(end - start);
  s->setValue(static_cast<int>(static_cast<float>(w - 20) * share));
}

}  // namespace vigil
