// The video pane: shows packed YUV 4:2:2 pictures, uploaded as they are and
// converted to RGB in a fragment shader (the decoder hands them over no
// larger than the pane's own pixels), inside a frame (green and two device
// pixels wide when the pane is selected, one grey pixel otherwise), with
// three overlays: a status title and the device name, each on a translucent
// dark backing, and a red record mark.
//
// The pane is a plain widget (its geometry, visibility and this interface);
// its pixels are drawn by a VideoSurface, one OpenGL surface that may draw
// many panes (the grid gives its sixteen one surface). A pane given none
// makes one of its own when first shown. A pane is drawn again only when
// something it shows changed.
//
// Threads: the view lives on the GUI thread and draws only there.
// resizeTexture, displayYUV422, clear and setRecording may be called from any
// thread: they store into a mutex-guarded hand-off (the latest picture) and
// ask for a redraw. The hand-off outlives the view; once the view is gone,
// pictures handed to it are dropped.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QSurfaceFormat>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/VXDecoderThread.h"

namespace npc::platform {
class TextTexture;
}  // namespace npc::platform

class OpenDisplay;
class VideoSurface;

// Told of every new picture a pane puts into its texture, on the GUI thread, as
// soon as the upload call has returned (for measurements: the latency from a
// camera to the screen). bytes: the picture uploaded, packed YUYV of width x
// height, valid during the call only.
class OpenDisplayUploadObserver {
 public:
  virtual ~OpenDisplayUploadObserver() = default;
  virtual void pictureUploaded(OpenDisplay* view, const uint8_t* bytes, int width, int height) = 0;
  // Told once a redraw that drew the pane (a new picture, a changed overlay or
  // layout) has been presented on the screen.
  virtual void paneDrawn(OpenDisplay*) {}
};

class OpenDisplay : public QWidget {
 public:
  // One observer for every pane of the process, null for none (the default:
  // an upload then costs one atomic load more). Set and cleared on the GUI
  // thread; it must outlive its time as the observer.
  static void setUploadObserver(OpenDisplayUploadObserver* observer);
  static OpenDisplayUploadObserver* uploadObserver();

  // Double-buffered, synchronised with the display (swap interval 1).
  static QSurfaceFormat defaultPixelFormat();

  explicit OpenDisplay(QWidget* parent = nullptr);
  ~OpenDisplay() override;

  // The surface that draws the pane, shared with other panes (null: one of
  // the pane's own, made when it is first shown). The surface's host must
  // hold the pane.
  void setSurface(VideoSurface* surface);
  VideoSurface* surface() const { return _surface; }
  // The pane's pixels as drawn (drawn now if something changed), its first
  // row first; a null image before the surface has a context.
  QImage grabFramebuffer();
  // Asks the surface to draw the pane again at its next redraw.
  void redraw();

  // The hand-off a decoder thread writes into.
  std::shared_ptr<VXVideoOutput> videoOutput() const;

  void setSelected(bool selected);
  bool isSelected() const { return _isSelected; }
  // The view's frame in its parent; an empty one hides the view.
  void setDisplayArea(const QRect& rect);
  // Hides the picture at the next redraw; any thread.
  void clear();
  // Picture size of the following pictures; any thread.
  void resizeTexture(QSizeF size);
  QSizeF texSize() const;
  // Shows a picture of the texture's size (packed YUYV, rows of
  // YuyvRowBytes(width)); copied at once; any thread. Null: nothing.
  void displayYUV422(const uint8_t* bytes);
  bool isCleared() const;

  void setTitle(const QString& text);
  void setDeviceName(const QString& text);
  void setIndex(int index);  // the pane number is not drawn
  // Shows or hides the record mark; any thread.
  void setRecording(bool recording);
  void setShowTitle(bool show);
  // Moves the view in front of its siblings.
  void orderFront();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

  // Width of the frame in device pixels.
  int frameWidth() const;

 private:
  friend class VideoSurface;
  class Link;
  // The surface's part, with its context current: upload a new picture,
  // then draw the pane into the canvas rectangle (device pixels, top-left
  // origin) of a canvas canvasHeight pixels high.
  void draw(VideoSurface& surface, QRect rect, int canvasHeight);
  void drawBolder(VideoSurface& surface, QRect rect, int canvasHeight);
  void drawVideo(VideoSurface& surface, QRect rect, int canvasHeight);
  void drawText(VideoSurface& surface);
  // Deletes the pane's GL objects; the surface's context is current.
  void releaseGL(VideoSurface& surface);
  void surfaceGone();  // the surface went first: nothing to release

  std::shared_ptr<Link> _link;
  VideoSurface* _surface = nullptr;
  bool _ownSurface = false;
  bool _due = true;  // to be drawn at the surface's next redraw

  // GL state, GUI thread only.
  unsigned _texture = 0;  // the picture: RGBA texels (Y0, U, Y1, V), one per pixel pair
  QSize _textureSize;     // its texels as allocated; empty: none yet
  QSizeF _texSize;        // size of the picture in the textures
  bool _hasPicture = false;
  bool _uploaded = false;  // _upload is in the texture of the current context
  std::vector<uint8_t> _upload;

  bool _isSelected = false;
  bool _bShowTitle = true;
  bool _drawRecording = false;

  QFont _attributes;   // title and device name: Helvetica 10
  QColor _attributesColor{Qt::white};
  QFont _indexAttr;    // Helvetica 42 (pane number, not drawn)
  QFont _recordAttr;   // Helvetica 16, red on clear
  std::unique_ptr<npc::platform::TextTexture> _deviceName;
  std::unique_ptr<npc::platform::TextTexture> _title;
  std::unique_ptr<npc::platform::TextTexture> _recordString;
  QSizeF _devSize;
  QSizeF _titleSize;
  QSizeF _recordSize;
};
