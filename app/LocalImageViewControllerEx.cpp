/*
 * Shows the images of the snapshot folder as an icon view that can be zoomed, reordered and
 * thinned out. The controller owns the list; the model only reads it and asks the loader for
 * thumbnails, showing a grey placeholder until one arrives. Drops and key presses in the view go
 * to the controller, which edits its list and resets the model. These edits stay in memory: each
 * new read of the folder replaces the list. Thumbnails are cached by size and path, so they
 * outlive such resets.
 */
#include "app/LocalImageViewControllerEx.h"

#include <QAbstractListModel>
#include <QDataStream>
#include <QDropEvent>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <list>
#include <map>
#include <unordered_map>

#include "app/ThumbnailLoader.h"
#include "app/VXLocalFolderEntity.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Settings.h"
#include "platform/Texts.h"
#include "platform/Workspace.h"

namespace vigil {

using npc::platform::FilePathManager;
using npc::platform::text;

namespace {
constexpr char kRowsMime[] = "application/x-vigil-image-rows";
constexpr size_t kThumbnailBytes = 64u << 20;  // the thumbnails kept, at most
constexpr int kBarHeight = 36;

// Thumbnails are made at one of a few sizes, the smallest that is at least
// the icon's.
int Bucket(int side) {
  for (int b : {64, 128, 256})
    if (side <= b) return b;
  return 256;
}

// The set drops duplicates and sorts the rows, which the callers rely on: they erase from the
// highest row down and take the first as the topmost.
std::set<int> SelectedRows(const QListView* view) {
  std::set<int> rows;
  for (const QModelIndex& i : view->selectionModel()->selectedIndexes()) rows.insert(i.row());
  return rows;
}
}  // namespace

// ---- the browser's model: the controller's list, thumbnails from the loader

class LocalImageViewControllerEx::Model final : public QAbstractListModel {
 public:
  Model(LocalImageViewControllerEx* owner, ThumbnailLoader* loader)
      : QAbstractListModel(owner), _owner(owner), _loader(loader) {
    // The callback holds a plain pointer to this model, so the loader must be gone before the
    // model is.
    _loader->ready = [this](const std::string& path, int side, const QImage& image) {
      thumbnailReady(path, side, image);
    };
  }

  void reset() {
    beginResetModel();
    _rows.clear();
    for (int r = 0; r < _owner->numberOfItemsInImageBrowser(); ++r)
      _rows[_owner->imageBrowserItemAtIndex(r)->nativePath()] = r;
    endResetModel();
  }

  void setSide(int side) {
    // Zooming within one bucket, say from 100 to 120, needs no new images; the view just scales
    // the icons it has.
    if (Bucket(side) == _bucket) return;
    _bucket = Bucket(side);
    // Requests still waiting are for the old size, which thumbnailReady would throw away. Cached
    // images of that size stay, so zooming back can use them again.
    _loader->cancelAll();
    if (rowCount({}) > 0) emit dataChanged(index(0), index(rowCount({}) - 1), {Qt::DecorationRole});
  }

  int rowCount(const QModelIndex& parent) const override {
    // A flat list: only the root has rows.
    return parent.isValid() ? 0 : _owner->numberOfItemsInImageBrowser();
  }

  QVariant data(const QModelIndex& i, int role) const override {
    const LocalFileItemRef item = i.isValid() ? _owner->imageBrowserItemAtIndex(i.row()) : nullptr;
    if (!item) return {};
    switch (role) {
      case Qt::DisplayRole:
        return item->imageTitle();
      case Qt::ToolTipRole:
        return item->imageRepresentation();
      case Qt::DecorationRole: {
        const auto it = _index.find(CacheKey(item->nativePath(), _bucket));
        if (it != _index.end()) {
          // Moves the entry to the front as the most recently used. splice relinks the node
          // without copying it, so the iterators in _index stay valid.
          _lru.splice(_lru.begin(), _lru, it->second);
          return it->second->icon;
        }
        // The image comes later through thumbnailReady, whose dataChanged makes the view ask for
        // this icon again.
        _loader->request(item->nativePath(), _bucket);
        return placeholder();
      }
      default:
        return {};
    }
  }

  Qt::ItemFlags flags(const QModelIndex& i) const override {
    if (!i.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  }
  Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
  QStringList mimeTypes() const override { return {QString::fromLatin1(kRowsMime)}; }

  // The drop handler works from the selection and does not read these rows; the format itself is
  // what marks a drag as one of the browser's own.
  QMimeData* mimeData(const QModelIndexList& indexes) const override {
    QByteArray rows;
    QDataStream out(&rows, QIODevice::WriteOnly);
    for (const QModelIndex& i : indexes) out << i.row();
    auto* m = new QMimeData;
    m->setData(QString::fromLatin1(kRowsMime), rows);
    return m;
  }

  bool canDropMimeData(const QMimeData* m, Qt::DropAction, int, int, const QModelIndex&) const override {
    return m != nullptr && m->hasFormat(QString::fromLatin1(kRowsMime));
  }

  size_t cachedBytes() const { return _bytes; }

 private:
  struct Cached {
    std::string key;
    QIcon icon;  // drawn at the view's icon size
    size_t bytes;
  };

  // The same file can be cached at several sizes, for example as "128:/a/b.png" and
  // "256:/a/b.png".
  static std::string CacheKey(const std::string& path, int side) {
    return std::to_string(side) + ":" + path;
  }

  QVariant placeholder() const {
    // Rebuilt only when the bucket changes; at 128 it is 128 by 96.
    if (_placeholderSide != _bucket) {
      QPixmap grey(_bucket, _bucket * 3 / 4);
      grey.fill(QColor(222, 222, 222));
      _placeholder = QIcon(grey);
      _placeholderSide = _bucket;
    }
    return _placeholder;
  }

  void thumbnailReady(const std::string& path, int side, const QImage& image) {
    // An image may arrive after the zoom has moved on, so one of another size is dropped. A null
    // image is not cached, and its item keeps the placeholder.
    if (side != _bucket || image.isNull()) return;
    const std::string key = CacheKey(path, side);
    if (_index.count(key) != 0) return;
    _lru.push_front({key, QIcon(QPixmap::fromImage(image)), static_cast<size_t>(image.sizeInBytes())});
    _index[key] = _lru.begin();
    _bytes += _lru.front().bytes;
    // Drops the least recently used entries until the total fits. The newest one stays even if it
    // alone is over the limit, as its row is about to be repainted.
    while (_bytes > kThumbnailBytes && _lru.size() > 1) {
      _bytes -= _lru.back().bytes;
      // The index entry has to go first, because its key is read from the node that pop_back
      // destroys.
      _index.erase(_lru.back().key);
      _lru.pop_back();
    }
    // The list may have changed since the request; the image is then still cached, but there is no
    // row to repaint.
    const auto row = _rows.find(path);
    if (row != _rows.end()) emit dataChanged(index(row->second), index(row->second), {Qt::DecorationRole});
  }

  LocalImageViewControllerEx* _owner;
  ThumbnailLoader* _loader;
  int _bucket = 128;
  mutable QIcon _placeholder;
  // 0 is no bucket, so the first call builds the icon.
  mutable int _placeholderSide = 0;
  // Changed by data(), which is const, since each hit moves to the front. A list keeps the
  // iterators in _index valid while other entries come and go.
  mutable std::list<Cached> _lru;
  std::unordered_map<std::string, std::list<Cached>::iterator> _index;
  std::unordered_map<std::string, int> _rows;  // path -> row, made on each reset
  size_t _bytes = 0;
};

// ---- the icon view: drops of its own items reorder the list, Delete
// removes the selected items from it

class LocalImageViewControllerEx::Browser final : public QListView {
 public:
  explicit Browser(LocalImageViewControllerEx* owner) : QListView(owner), _owner(owner) {
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Snap);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setUniformItemSizes(true);
    setWordWrap(true);
    setTextElideMode(Qt::ElideMiddle);
  }

 protected:
  // Accepts only drags that began in this view and carry its row format, so files dragged in from
  // elsewhere are refused.
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (e->source() == this && e->mimeData()->hasFormat(QString::fromLatin1(kRowsMime))) {
      e->setDropAction(Qt::MoveAction);
      e->accept();
      return;
    }
    e->ignore();
  }

  void dropEvent(QDropEvent* e) override {
    if (e->source() != this) {
      e->ignore();
      return;
    }
    const QModelIndex at = indexAt(e->position().toPoint());
    // A drop on empty space counts as one behind the last item.
    const int d = at.isValid() ? at.row() : model()->rowCount();
    _owner->imageBrowserMoveItemsAtIndexes(SelectedRows(this), d);
    e->setDropAction(Qt::CopyAction);  // the list moved itself: the view removes nothing
    e->accept();
  }

  void keyPressEvent(QKeyEvent* e) override {
    // Both keys are used up here even when nothing is selected, and do not reach the base class.
    if (e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace) {
      const std::set<int> rows = SelectedRows(this);
      if (!rows.empty()) _owner->imageBrowserRemoveItemsAtIndexes(rows);
      return;
    }
    QListView::keyPressEvent(e);
  }

 private:
  LocalImageViewControllerEx* _owner;
};

// ---- the pane

LocalImageViewControllerEx::LocalImageViewControllerEx(QWidget* parent) : BaseViewController(parent) {
  _loader = new ThumbnailLoader(this);
  _imageBrowser = new Browser(this);
  _model = new Model(this, _loader);
  _imageBrowser->setModel(_model);
  QObject::connect(_imageBrowser, &QAbstractItemView::activated, this,
                   [this](const QModelIndex&) { imageBrowserActivated(); });
  _zoomSlider = new QSlider(Qt::Horizontal, this);
  _zoomSlider->setRange(0, 100);
  // Set before the signal is connected, so no zoom runs yet; zoomSliderDidChange is called once by
  // hand below, when the model it needs exists.
  _zoomSlider->setValue(40);
  QObject::connect(_zoomSlider, &QSlider::valueChanged, this,
                   [this](int v) { zoomSliderDidChange(v / 100.0); });
  _localRECButton = new QPushButton(this);
  QObject::connect(_localRECButton, &QPushButton::clicked, this, [this] { onFinderRecordPath(); });
  _reloadTimer.setSingleShot(true);
  _reloadTimer.setInterval(kReloadDelayMs);
  QObject::connect(&_reloadTimer, &QTimer::timeout, this, [this] { awakeFromNib(); });
  zoomSliderDidChange(_zoomSlider->value() / 100.0);
  awakeFromNib();
  layoutViews();
}

LocalImageViewControllerEx::~LocalImageViewControllerEx() {
  _reloadTimer.stop();
  // Left to QObject, the children would be deleted only after this class's own members, among them
  // the image list that the model reads.
  delete _loader;  // its reads end before the model they report to
  _loader = nullptr;
}

// Reads the folder again and replaces the list, which also brings back removed items and undoes
// any reordering. A folder that cannot be read gives an empty list.
void LocalImageViewControllerEx::awakeFromNib() {
  const QString folder = FilePathManager::imageFolderPath();
  npc::InfoF("%s", folder.toUtf8().constData());
  _localRECButton->setText(text("Local record"));
  VXLocalFolderEntity entity(folder);
  entity.setFilters({QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("bmp")});
  ++_folderReads;
  std::optional<std::vector<LocalFileItemRef>> found = entity.childrenImage();
  _images = found ? std::move(*found) : std::vector<LocalFileItemRef>{};
  reloadBrowser();
}

// A running timer is not restarted, so a burst of resizes leads to one read per delay, counted
// from the first, and a long drag still refreshes along the way.
void LocalImageViewControllerEx::_windowDidResize(const npc::platform::Notification&) {
  if (!_reloadTimer.isActive()) _reloadTimer.start();
}

void LocalImageViewControllerEx::zoomSliderDidChange(double zoom) {
  const double z = std::clamp(zoom, 0.0, 1.0);
  const int side = kMinIcon + static_cast<int>(z * (kMaxIcon - kMinIcon));
  _imageBrowser->setIconSize(QSize(side, side));
  // The cell is larger than the icon to leave room for the title: an icon of 100 gets a cell of
  // 124 by 140.
  _imageBrowser->setGridSize(QSize(side + 24, side + 40));
  _model->setSide(side);
}

void LocalImageViewControllerEx::onFinderRecordPath() {
  npc::platform::Workspace::openFolder(
      QFile::encodeName(FilePathManager::videoFolderPath()).toStdString());
}

// An index out of range gives null, which both the model and the activation handler check for.
LocalFileItemRef LocalImageViewControllerEx::imageBrowserItemAtIndex(int index) const {
  if (index < 0 || index >= numberOfItemsInImageBrowser()) return nullptr;
  return _images[static_cast<size_t>(index)];
}

// Takes items from the list only; the files stay on disk. Erasing from the highest index down
// keeps the lower ones valid: for {1, 3}, item 3 goes first and item 1 has not moved. Indexes out
// of range are skipped.
void LocalImageViewControllerEx::imageBrowserRemoveItemsAtIndexes(const std::set<int>& indexes) {
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
    if (*it >= 0 && *it < numberOfItemsInImageBrowser())
      _images.erase(_images.begin() + *it);
  reloadBrowser();
}

// Moves the items, in their list order, to just before the one now at d. With A B C D E, indexes
// {0, 1} and d = 3, two of the moved items lie below d, so they go in at 3 - 2 = 1 and the result
// is C A B D E.
bool LocalImageViewControllerEx::imageBrowserMoveItemsAtIndexes(const std::set<int>& indexes, int d) {
  std::vector<LocalFileItemRef> moved;
  int below = 0;
  for (int i : indexes) {
    if (i < 0 || i >= numberOfItemsInImageBrowser()) continue;
    moved.push_back(_images[static_cast<size_t>(i)]);
    below += i < d;
  }
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
    if (*it >= 0 && *it < numberOfItemsInImageBrowser()) _images.erase(_images.begin() + *it);
  // Clamped because d comes from the caller and may lie outside the shortened list.
  const int at = std::clamp(d - below, 0, numberOfItemsInImageBrowser());
  _images.insert(_images.begin() + at, moved.begin(), moved.end());
  reloadBrowser();
  return true;
}

void LocalImageViewControllerEx::imageBrowserActivated() {
  const std::set<int> rows = SelectedRows(_imageBrowser);
  if (rows.empty()) return;
  // With several rows selected, only the topmost is opened.
  const LocalFileItemRef item = imageBrowserItemAtIndex(*rows.begin());
  if (!item) return;
  npc::platform::Workspace::openFile(item->nativePath());
}

void LocalImageViewControllerEx::reloadBrowser() {
  // Requests for the old list are dropped first; after the reset the view asks again for the items
  // it shows.
  _loader->cancelAll();
  _model->reset();
}

void LocalImageViewControllerEx::layoutViews() {
  const int W = width(), H = height();
  // The bar keeps its height and the browser takes the rest, down to nothing in a very low pane.
  _imageBrowser->setGeometry(0, 0, W, std::max(0, H - kBarHeight));
  _zoomSlider->setGeometry(8, std::max(0, H - kBarHeight) + 8, std::min(200, std::max(0, W / 3)), 20);
  _localRECButton->setGeometry(std::max(0, W - 140), std::max(0, H - kBarHeight) + 4, 132, 28);
}

void LocalImageViewControllerEx::resizeEvent(QResizeEvent* event) {
  BaseViewController::resizeEvent(event);
  layoutViews();
}

}  // namespace vigil
