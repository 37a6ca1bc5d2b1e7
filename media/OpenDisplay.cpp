#include "media/OpenDisplay.h"

#include <QMetaObject>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QVector2D>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "media/FfmpegH264Decoder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "media/VideoSurface.h"
#include "platform/TextTexture.h"

using npc::LogF;
using npc::platform::TextTexture;
using npc::platform::TextTextureRenderer;

namespace {

QFont HelveticaPixels(int pixels) {
  QFont f(QStringLiteral("Helvetica"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixels);
  return f;
}

const QString kRecordMark = QStringLiteral("\u2027REC   ");

// Behind the title and the device name, so that they read on bright video.
const QColor kTextBacking = QColor::fromRgbF(0, 0, 0, 0.6f);

std::atomic<OpenDisplayUploadObserver*> g_uploadObserver{nullptr};

}  // namespace

// The hand-off between the threads that produce pictures and the view.
class OpenDisplay::Link : public VXVideoOutput {
 public:
  explicit Link(OpenDisplay* view) : _view(view) {}

  void resizeTexture(float width, float height) override {
    std::lock_guard<std::mutex> lock(mu);
    texSize = QSizeF(width, height);
  }

  void wantedPictureSize(int* width, int* height) override {
    std::lock_guard<std::mutex> lock(mu);
    *width = wanted.width();
    *height = wanted.height();
  }

  void displayYUV422(const uint8_t* bytes, size_t length) override {
    if (bytes == nullptr) return;
    std::lock_guard<std::mutex> lock(mu);
    if (_view == nullptr) return;  // the view is gone: drop the picture
    const int w = static_cast<int>(texSize.width());
    const int h = static_cast<int>(texSize.height());
    const size_t need = YuyvRowBytes(w) * static_cast<size_t>(std::max(h, 0));
    if (need == 0) return;
    if (length < need) {
      LogF(2, "video view: picture of %zu bytes is short of %dx%d (%zu bytes); dropped", length,
           w, h, need);
      return;
    }
    pending.assign(bytes, bytes + need);
    pendingSize = QSize(w, h);
    hasPending = true;
    scheduleUpdateLocked();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    if (cleared && !hasPending) return;  // nothing shown that must go
    cleared = true;
    hasPending = false;  // an older picture must not come back
    scheduleUpdateLocked();
  }

  void setRecording(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    if (recording == on) return;
    recording = on;
    scheduleUpdateLocked();
  }

  void scheduleUpdateLocked() {
    if (_view == nullptr || updateQueued) return;
    updateQueued = true;
    OpenDisplay* view = _view;
    // Queued to the view's thread; dropped by Qt if the view is deleted first.
    QMetaObject::invokeMethod(
        view, [view] { view->redraw(); }, Qt::QueuedConnection);
  }

  void detach() {
    std::lock_guard<std::mutex> lock(mu);
    _view = nullptr;
  }

  std::mutex mu;
  QSizeF texSize;
  QSize wanted;  // the picture's area in device pixels; empty: not laid out yet
  std::vector<uint8_t> pending;
  QSize pendingSize;
  bool hasPending = false;
  bool updateQueued = false;
  bool cleared = true;
  bool recording = false;

 private:
  OpenDisplay* _view;
};

void OpenDisplay::setUploadObserver(OpenDisplayUploadObserver* observer) {
  g_uploadObserver.store(observer, std::memory_order_release);
}

OpenDisplayUploadObserver* OpenDisplay::uploadObserver() {
  return g_uploadObserver.load(std::memory_order_acquire);
}

QSurfaceFormat OpenDisplay::defaultPixelFormat() {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  f.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  f.setSwapInterval(1);
  f.setDepthBufferSize(0);
  f.setStencilBufferSize(0);
  return f;
}

OpenDisplay::OpenDisplay(QWidget* parent)
    : QWidget(parent),
      _link(std::make_shared<Link>(this)),
      _attributes(HelveticaPixels(10)),
      _indexAttr(HelveticaPixels(42)),
      _recordAttr(HelveticaPixels(16)) {
  // The surface draws the pixels: the widget paints nothing of its own.
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

OpenDisplay::~OpenDisplay() {
  _link->detach();
  // Our GL objects go now, while the surface (ours or the grid's) lives.
  if (_surface != nullptr) _surface->removePane(this);
}

void OpenDisplay::setSurface(VideoSurface* surface) {
  if (surface == _surface) return;
  if (_surface != nullptr) _surface->removePane(this);
  _ownSurface = false;
  _surface = surface;
  if (_surface != nullptr) _surface->addPane(this);
}

void OpenDisplay::releaseGL(VideoSurface& surface) {
  QOpenGLFunctions* gl = surface.gl();
  if (gl != nullptr) {
    if (_texture != 0) gl->glDeleteTextures(1, &_texture);
    for (auto* t : {_deviceName.get(), _title.get(), _recordString.get()}) {
      if (t != nullptr) t->releaseGL(gl);
    }
  }
  surfaceGone();
}

void OpenDisplay::surfaceGone() {
  _texture = 0;
  _textureSize = QSize();
  _uploaded = false;  // a new context gets the picture again
  _due = true;
}

void OpenDisplay::redraw() {
  _due = true;
  if (_surface != nullptr) _surface->paneChanged(this);
}

QImage OpenDisplay::grabFramebuffer() {
  return _surface != nullptr ? _surface->grabPane(this) : QImage();
}

void OpenDisplay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_surface == nullptr) {
    // A pane on its own: a surface of its own, over it.
    _surface = VideoSurface::attach(this);
    _ownSurface = true;
    _surface->addPane(this);
  }
  _surface->layoutChanged();
}

void OpenDisplay::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (_surface != nullptr) _surface->layoutChanged();
}

void OpenDisplay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The picture fills the view inside its one-pixel frame: the decoder
  // scales larger pictures down to that, so that each texel is one pixel.
  const qreal dpr = devicePixelRatioF();
  const QSize inside(static_cast<int>(std::lround((width() - 2) * dpr)),
                     static_cast<int>(std::lround((height() - 2) * dpr)));
  {
    std::lock_guard<std::mutex> lock(_link->mu);
    _link->wanted = inside.isEmpty() ? QSize() : inside;
  }
  if (_surface != nullptr) _surface->layoutChanged();
}

void OpenDisplay::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (_surface != nullptr) _surface->layoutChanged();
}

std::shared_ptr<VXVideoOutput> OpenDisplay::videoOutput() const { return _link; }

void OpenDisplay::setSelected(bool selected) {
  if (selected == _isSelected) return;
  _isSelected = selected;
  redraw();
}

void OpenDisplay::setDisplayArea(const QRect& rect) {
  // An empty area hides the view and keeps its size: a GL view sized to
  // nothing and back to the same size shows nothing on the screen again.
  if (rect.isEmpty()) {
    hide();
    return;
  }
  setGeometry(rect);
}

void OpenDisplay::clear() { _link->clear(); }

void OpenDisplay::resizeTexture(QSizeF size) {
  _link->resizeTexture(static_cast<float>(size.width()), static_cast<float>(size.height()));
}

QSizeF OpenDisplay::texSize() const {
  std::lock_guard<std::mutex> lock(_link->mu);
  return _link->texSize;
}

bool OpenDisplay::isCleared() const {
  std::lock_guard<std::mutex> lock(_link->mu);
  return _link->cleared;
}

void OpenDisplay::displayYUV422(const uint8_t* bytes) {
  if (bytes == nullptr) return;
  const QSizeF size = texSize();
  const size_t need = YuyvRowBytes(static_cast<int>(size.width())) *
                      static_cast<size_t>(std::max(0, static_cast<int>(size.height())));
  _link->displayYUV422(bytes, need);
}

void OpenDisplay::setTitle(const QString& text) {
  if (_title && _title->string() == text) return;
  redraw();
  if (_title) {
    _title->setString(text, _attributes);
  } else {
    _title = std::make_unique<TextTexture>(text, _attributes, QColor::fromRgbF(1, 1, 1, 1),
                                           kTextBacking, QColor::fromRgbF(0, 0, 0, 0));
  }
  _titleSize = TextTexture::measure(text, _attributes);
}

void OpenDisplay::setDeviceName(const QString& text) {
  if (_deviceName && _deviceName->string() == text) return;
  redraw();
  if (_deviceName) {
    _deviceName->setString(text, _attributes);
  } else {
    _deviceName = std::make_unique<TextTexture>(text, _attributes,
                                                QColor::fromRgbF(0.2f, 1, 1, 1), kTextBacking,
                                                QColor::fromRgbF(0, 0, 0, 0));
  }
  _devSize = TextTexture::measure(text, _attributes);
}

void OpenDisplay::setIndex(int) {}

void OpenDisplay::setRecording(bool recording) { _link->setRecording(recording); }

void OpenDisplay::setShowTitle(bool show) {
  if (show == _bShowTitle) return;
  _bShowTitle = show;
  redraw();
}

void OpenDisplay::orderFront() {
  if (parentWidget() == nullptr) return;
  raise();
  if (_surface != nullptr) _surface->layoutChanged();
}

void OpenDisplay::draw(VideoSurface& surface, QRect rect, int canvasHeight) {
  _due = false;
  bool upload = false;
  bool cleared;
  {
    std::lock_guard<std::mutex> lock(_link->mu);
    _link->updateQueued = false;
    if (_link->hasPending) {
      _upload.swap(_link->pending);
      _texSize = QSizeF(_link->pendingSize);
      _link->hasPending = false;
      _link->cleared = false;
      upload = true;
    }
    cleared = _link->cleared;
    _drawRecording = _link->recording;
  }
  QOpenGLFunctions* gl = surface.gl();
  const bool fresh = upload;  // a new picture, not the old one again for a new context
  if (!upload && _hasPicture && !_uploaded && !_upload.empty()) upload = true;
  if (upload) {
    const int w = static_cast<int>(_texSize.width());
    const int h = static_cast<int>(_texSize.height());
    const int pairs = (w + 1) / 2;
    if (_texture == 0) {
      _texture = npc::platform::NewPixelTexture(gl);
      _textureSize = QSize();
    }
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl->glBindTexture(GL_TEXTURE_2D, _texture);
    // A texture of the same size is filled again rather than made anew.
    if (_textureSize == QSize(pairs, h)) {
      gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pairs, h, GL_RGBA, GL_UNSIGNED_BYTE,
                          _upload.data());
    } else {
      gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pairs, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                       _upload.data());
      _textureSize = QSize(pairs, h);
    }
    gl->glBindTexture(GL_TEXTURE_2D, 0);
    _hasPicture = true;
    _uploaded = true;
    OpenDisplayUploadObserver* o = fresh ? g_uploadObserver.load(std::memory_order_acquire) : nullptr;
    if (o != nullptr) o->pictureUploaded(this, _upload.data(), w, h);
  }
  _hasPicture = _hasPicture && !cleared;
  // The pane's own coordinates: GL's origin is the canvas's bottom left.
  gl->glViewport(rect.x(), canvasHeight - rect.y() - rect.height(), rect.width(), rect.height());
  drawBolder(surface, rect, canvasHeight);
  drawVideo(surface, rect, canvasHeight);
  drawText(surface);
}

int OpenDisplay::frameWidth() const {
  // The selected pane's frame is two device pixels wide (at least), so that
  // it is easy to find; the grey one is one pixel, around the picture.
  return _isSelected ? std::max(2, static_cast<int>(std::lround(2 * devicePixelRatioF()))) : 1;
}

namespace {

// Clears rectangles of a pane (device pixels, top-left origin within the
// pane at rect) to a colour.
void ClearRects(QOpenGLFunctions* gl, QRect pane, int canvasHeight, const QColor& colour,
                std::initializer_list<QRect> rects) {
  gl->glEnable(GL_SCISSOR_TEST);
  gl->glClearColor(colour.redF(), colour.greenF(), colour.blueF(), 1);
  for (const QRect& r : rects) {
    if (r.isEmpty()) continue;
    gl->glScissor(pane.x() + r.x(), canvasHeight - pane.y() - r.y() - r.height(), r.width(),
                  r.height());
    gl->glClear(GL_COLOR_BUFFER_BIT);
  }
  gl->glDisable(GL_SCISSOR_TEST);
  gl->glClearColor(0, 0, 0, 1);
}

// The ring of width bw just inside a w x h rectangle.
std::array<QRect, 4> Ring(int w, int h, int bw) {
  return {QRect(0, 0, w, bw), QRect(0, h - bw, w, bw), QRect(0, bw, bw, h - 2 * bw),
          QRect(w - bw, bw, bw, h - 2 * bw)};
}

}  // namespace

void OpenDisplay::drawBolder(VideoSurface& surface, QRect rect, int canvasHeight) {
  // The frame is the outer ring of pixels; inside it black (where a picture
  // goes, it is drawn over the black).
  const int fw = rect.width();
  const int fh = rect.height();
  const int bw = frameWidth();
  const QColor frame = _isSelected ? QColor::fromRgbF(0, 1, 0) : QColor::fromRgbF(0.8f, 0.8f, 0.8f);
  QOpenGLFunctions* gl = surface.gl();
  if (fw <= 2 * bw || fh <= 2 * bw) {
    ClearRects(gl, rect, canvasHeight, frame, {QRect(0, 0, fw, fh)});
    return;
  }
  const auto ring = Ring(fw, fh, bw);
  ClearRects(gl, rect, canvasHeight, frame, {ring[0], ring[1], ring[2], ring[3]});
  const bool picture =
      _hasPicture && surface.videoProgram() != nullptr && _texSize.width() >= 1 && _texSize.height() >= 1;
  if (!picture) ClearRects(gl, rect, canvasHeight, Qt::black, {QRect(bw, bw, fw - 2 * bw, fh - 2 * bw)});
}

void OpenDisplay::drawVideo(VideoSurface& surface, QRect rect, int canvasHeight) {
  if (!_hasPicture || surface.videoProgram() == nullptr || _texSize.width() < 1 ||
      _texSize.height() < 1)
    return;
  QOpenGLFunctions* gl = surface.gl();
  const float W = static_cast<float>(width());
  const float H = static_cast<float>(height());
  const int w = static_cast<int>(_texSize.width());
  const float s1 = static_cast<float>(w) / static_cast<float>(((w + 1) / 2) * 2);
  // The picture's first row at the top, inside the one-pixel frame.
  const GLfloat pos[] = {1, 1, W - 1, 1, 1, H - 1, W - 1, H - 1};
  const GLfloat uv[] = {0, 0, s1, 0, 0, 1, s1, 1};
  // One picture pixel per device pixel inside the frame: the cheaper program.
  const qreal dpr = devicePixelRatioF();
  const bool oneToOne = surface.oneToOneProgram() != nullptr &&
                        w == static_cast<int>(std::lround((width() - 2) * dpr)) &&
                        static_cast<int>(_texSize.height()) ==
                            static_cast<int>(std::lround((height() - 2) * dpr));
  QOpenGLShaderProgram* program = oneToOne ? surface.oneToOneProgram() : surface.videoProgram();
  program->bind();
  program->setUniformValue("uView", QVector2D(W, H));
  program->setUniformValue("uPicture", 0);
  program->setUniformValue("uSize", QVector2D(static_cast<float>(((w + 1) / 2) * 2),
                                              static_cast<float>(_texSize.height())));
  gl->glActiveTexture(GL_TEXTURE0);
  gl->glBindTexture(GL_TEXTURE_2D, _texture);
  npc::platform::DrawPixelQuad(gl, pos, uv);
  gl->glBindTexture(GL_TEXTURE_2D, 0);
  program->release();
  // A frame wider than one pixel lies over the picture's edge.
  const int bw = frameWidth();
  if (bw > 1) {
    const auto ring = Ring(rect.width(), rect.height(), bw);
    ClearRects(gl, rect, canvasHeight, QColor::fromRgbF(0, 1, 0), {ring[0], ring[1], ring[2], ring[3]});
  }
}

void OpenDisplay::drawText(VideoSurface& surface) {
  TextTextureRenderer* text = surface.textRenderer();
  if (text == nullptr) return;
  QOpenGLFunctions* gl = surface.gl();
  const QSize view = size();
  const qreal W = view.width();
  const qreal H = view.height();
  // An empty text draws nothing (not even its backing).
  if (_title && !_title->string().isEmpty()) text->draw(gl, *_title, QPointF(5, 5), view);
  if (_deviceName && _bShowTitle && !_deviceName->string().isEmpty()) {
    // Above the frame, whose width is in device pixels.
    const QSizeF s = _deviceName->frameSize();
    const qreal frame = frameWidth() / devicePixelRatioF();
    text->draw(gl, *_deviceName, QPointF(W - s.width() - 5, H - s.height() - frame), view);
  }
  if (_drawRecording) {
    if (!_recordString) {
      // Made once, at the first draw that shows it.
      _recordString = std::make_unique<TextTexture>(kRecordMark, _recordAttr,
                                                    QColor::fromRgbF(1, 0, 0, 1),
                                                    QColor::fromRgbF(0, 0, 1, 0),
                                                    QColor::fromRgbF(0, 0, 1, 0));
      _recordSize = TextTexture::measure(kRecordMark, _recordAttr);
    }
    const QSizeF s = _recordString->frameSize();
    text->draw(gl, *_recordString, QPointF(W - s.width() - 20, 5), view);
  }
}
