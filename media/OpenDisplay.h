// The video pane: an OpenGL view that shows packed YUV 4:2:2 pictures,
// uploaded as they are and converted to RGB in a fragment shader (the decoder
// hands them over no larger than the view's own pixels), inside a
// frame (green and two device pixels wide when the pane is selected, one grey
// pixel otherwise), with three overlays: a status title and the device name,
// each on a translucent dark backing, and a red record mark.
//
// Threads: the view lives on the GUI thread and draws only there (paintGL).
// resizeTexture, displayYUV422, clear and setRecording may be called from any
// thread: they store into a mutex-guarded hand-off (the latest picture) and
// schedule a redraw. The hand-off outlives the view; once the view is gone,
// pictures handed to it are dropped.
#pragma once

#include <QColor>
#include <QFont>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QSurfaceFormat>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/VXDecoderThread.h"

class QOpenGLShaderProgram;
namespace npc::platform {
class TextTexture;
class TextTextureRenderer;
}  // namespace npc::platform

class OpenDisplay;

// Told of every new picture a pane puts into its texture, on the GUI thread, as
// soon as the upload call has returned (for measurements: the latency from a
// camera to the screen). bytes: the picture uploaded, packed YUYV of width x
// height, valid during the call only.
class OpenDisplayUploadObserver {
 public:
  virtual ~OpenDisplayUploadObserver() = default;
  virtual void pictureUploaded(OpenDisplay* view, const uint8_t* bytes, int width, int height) = 0;
};

class OpenDisplay : public QOpenGLWidget, protected QOpenGLFunctions {
 public:
  // One observer for every pane of the process, null for none (the default:
  // an upload then costs one atomic load more). Set and cleared on the GUI
  // thread; it must outlive its time as the observer.
  static void setUploadObserver(OpenDisplayUploadObserver* observer);

  // Double-buffered, synchronised with the display (swap interval 1).
  static QSurfaceFormat defaultPixelFormat();

  explicit OpenDisplay(QWidget* parent = nullptr);
  ~OpenDisplay() override;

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
  void initializeGL() override;
  void resizeGL(int w, int h) override;  // reshape
  void paintGL() override;               // upload of a new picture, then the drawing

  // Width of the frame in device pixels.
  int frameWidth() const;
  void drawBolder();
  void drawVideo();
  void drawText();

 private:
  class Link;
  void releaseGL();

  std::shared_ptr<Link> _link;

  // GL state, GUI thread only.
  bool _glReady = false;
  unsigned _texture = 0;  // the picture: RGBA texels (Y0, U, Y1, V), one per pixel pair
  QSize _textureSize;     // its texels as allocated; empty: none yet
  std::unique_ptr<QOpenGLShaderProgram> _videoProgram;     // any size: bilinear
  std::unique_ptr<QOpenGLShaderProgram> _oneToOneProgram;  // the view's own pixel size
  std::unique_ptr<npc::platform::TextTextureRenderer> _textRenderer;
  QSizeF _texSize;        // size of the picture in the textures
  bool _hasPicture = false;
  bool _uploaded = false;  // _upload is in the texture of the current context
  QMetaObject::Connection _contextGone;
  std::vector<uint8_t> _upload;

  QRect _displayArea;
  QRect _visibleArea;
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
