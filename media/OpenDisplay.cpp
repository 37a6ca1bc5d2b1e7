#include "media/OpenDisplay.h"

#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QPointer>
#include <QVector2D>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "media/FfmpegH264Decoder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/TextTexture.h"

using npc::LogF;
using npc::platform::TextTexture;
using npc::platform::TextTextureRenderer;

namespace {

// The picture is one RGBA texture of pixel pairs (Y0, U, Y1, V), sampled at
// texel centres only. Luma is filtered bilinearly in the shader from the four
// nearest pixels; chroma likewise from the four nearest pairs, each pair's
// chroma sitting on its even pixel. BT.601, video range (the snapshot's
// VideoRangeYuv422ToRgb32 is the same conversion).
const char* kVideoFragment = R"(
uniform sampler2D uPicture;
uniform vec2 uSize;
varying vec2 vTex;
vec4 texel(float pair, float y) {
  return texture2D(uPicture, vec2((pair + 0.5) / (uSize.x * 0.5), (y + 0.5) / uSize.y));
}
float luma(float x, float y) {
  float pair = floor(x * 0.5);
  vec4 t = texel(pair, y);
  return (x - 2.0 * pair) < 0.5 ? t.r : t.b;
}
void main() {
  vec2 p = vTex * uSize - 0.5;
  vec2 i = floor(p);
  vec2 f = p - i;
  vec2 lo = clamp(i, vec2(0.0), uSize - 1.0);
  vec2 hi = clamp(i + 1.0, vec2(0.0), uSize - 1.0);
  float l = mix(mix(luma(lo.x, lo.y), luma(hi.x, lo.y), f.x),
                mix(luma(lo.x, hi.y), luma(hi.x, hi.y), f.x), f.y);
  vec2 pairs = vec2(uSize.x * 0.5, uSize.y);
  vec2 q = vec2(p.x * 0.5, p.y);
  vec2 qi = floor(q);
  vec2 qf = q - qi;
  vec2 clo = clamp(qi, vec2(0.0), pairs - 1.0);
  vec2 chi = clamp(qi + 1.0, vec2(0.0), pairs - 1.0);
  vec2 c = mix(mix(texel(clo.x, clo.y).ga, texel(chi.x, clo.y).ga, qf.x),
               mix(texel(clo.x, chi.y).ga, texel(chi.x, chi.y).ga, qf.x), qf.y);
  float y = 1.164384 * (l - 0.062745);
  float u = c.x - 0.501961;
  float v = c.y - 0.501961;
  gl_FragColor = vec4(y + 1.596027 * v, y - 0.391762 * u - 0.812968 * v, y + 2.017232 * u, 1.0);
}
)";

// The same conversion for a picture of the view's own pixel size (the
// common case: the decoder scales to the pane), where bilinear filtering
// comes down to each pixel's own luma and, on an odd pixel, chroma halfway
// to the next pair's: two texels a pixel instead of eight.
const char* kVideoFragmentOneToOne = R"(
uniform sampler2D uPicture;
uniform vec2 uSize;
varying vec2 vTex;
void main() {
  vec2 p = floor(vTex * uSize);
  float pairs = uSize.x * 0.5;
  float pair = floor(p.x * 0.5);
  float odd = p.x - 2.0 * pair;
  float ty = (p.y + 0.5) / uSize.y;
  vec4 a = texture2D(uPicture, vec2((pair + 0.5) / pairs, ty));
  vec4 b = texture2D(uPicture, vec2((min(pair + 1.0, pairs - 1.0) + 0.5) / pairs, ty));
  float l = mix(a.r, a.b, odd);
  vec2 c = mix(a.ga, b.ga, 0.5 * odd);
  float y = 1.164384 * (l - 0.062745);
  float u = c.x - 0.501961;
  float v = c.y - 0.501961;
  gl_FragColor = vec4(y + 1.596027 * v, y - 0.391762 * u - 0.812968 * v, y + 2.017232 * u, 1.0);
}
)";

std::unique_ptr<QOpenGLShaderProgram> VideoProgram(const char* fragment) {
  auto program = std::make_unique<QOpenGLShaderProgram>();
  program->addShaderFromSourceCode(QOpenGLShader::Vertex, npc::platform::PixelQuadVertexShader());
  program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment);
  program->bindAttributeLocation("aPos", 0);
  program->bindAttributeLocation("aTex", 1);
  if (!program->link()) {
    LogF(2, "video view: shader program failed: %s", qPrintable(program->log()));
    return nullptr;
  }
  return program;
}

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
    cleared = true;
    hasPending = false;  // an older picture must not come back
    scheduleUpdateLocked();
  }

  void setRecording(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    recording = on;
    scheduleUpdateLocked();
  }

  void scheduleUpdateLocked() {
    if (_view == nullptr || updateQueued) return;
    updateQueued = true;
    OpenDisplay* view = _view;
    // Queued to the view's thread; dropped by Qt if the view is deleted first.
    QMetaObject::invokeMethod(
        view, [view] { view->update(); }, Qt::QueuedConnection);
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

QSurfaceFormat OpenDisplay::defaultPixelFormat() {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  f.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  f.setSwapInterval(1);
  f.setDepthBufferSize(0);
  f.setStencilBufferSize(0);
  return f;
}

OpenDisplay::OpenDisplay(QWidget* parent)
    : QOpenGLWidget(parent),
      _link(std::make_shared<Link>(this)),
      _attributes(HelveticaPixels(10)),
      _indexAttr(HelveticaPixels(42)),
      _recordAttr(HelveticaPixels(16)) {
  setFormat(defaultPixelFormat());
}

OpenDisplay::~OpenDisplay() {
  _link->detach();
  // Our GL objects go now; the context's own end must not call back into a
  // view that is half destroyed.
  QObject::disconnect(_contextGone);
  releaseGL();
}

void OpenDisplay::releaseGL() {
  if (!_glReady) return;
  makeCurrent();
  if (_texture != 0) glDeleteTextures(1, &_texture);
  _texture = 0;
  _textureSize = QSize();
  for (auto* t : {_deviceName.get(), _title.get(), _recordString.get()}) {
    if (t != nullptr) t->releaseGL(this);
  }
  _videoProgram.reset();
  _oneToOneProgram.reset();
  if (_textRenderer) _textRenderer->releaseGL();
  _glReady = false;
  _uploaded = false;  // a new context gets the picture again
  doneCurrent();
}

std::shared_ptr<VXVideoOutput> OpenDisplay::videoOutput() const { return _link; }

void OpenDisplay::setSelected(bool selected) {
  _isSelected = selected;
  update();
}

void OpenDisplay::setDisplayArea(const QRect& rect) {
  // An empty area hides the view and keeps its size: a GL view sized to
  // nothing and back to the same size shows nothing on the screen again.
  if (rect.isEmpty()) {
    hide();
    return;
  }
  setGeometry(rect);
  update();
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
  if (_title) {
    _title->setString(text, _attributes);
  } else {
    _title = std::make_unique<TextTexture>(text, _attributes, QColor::fromRgbF(1, 1, 1, 1),
                                           kTextBacking, QColor::fromRgbF(0, 0, 0, 0));
  }
  _titleSize = TextTexture::measure(text, _attributes);
}

void OpenDisplay::setDeviceName(const QString& text) {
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
  _bShowTitle = show;
  update();
}

void OpenDisplay::orderFront() {
  if (parentWidget() != nullptr) raise();
}

void OpenDisplay::initializeGL() {
  initializeOpenGLFunctions();
  glDisable(GL_DITHER);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glClearColor(0, 0, 0, 1);

  glGenTextures(1, &_texture);
  glBindTexture(GL_TEXTURE_2D, _texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);

  _videoProgram = VideoProgram(kVideoFragment);
  _oneToOneProgram = VideoProgram(kVideoFragmentOneToOne);
  _textRenderer = std::make_unique<TextTextureRenderer>();
  if (!_textRenderer->initialize()) LogF(2, "video view: text program failed");
  _glReady = true;
  // Moving the view to another window replaces its context.
  QObject::disconnect(_contextGone);
  _contextGone = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
                         [this] { releaseGL(); });
}

void OpenDisplay::resizeGL(int, int) {
  _displayArea = geometry();
  _visibleArea = visibleRegion().boundingRect();
  // The picture fills the view inside its one-pixel frame: the decoder
  // scales larger pictures down to that, so that each texel is one pixel.
  const qreal dpr = devicePixelRatioF();
  const QSize inside(static_cast<int>(std::lround((width() - 2) * dpr)),
                     static_cast<int>(std::lround((height() - 2) * dpr)));
  std::lock_guard<std::mutex> lock(_link->mu);
  _link->wanted = inside.isEmpty() ? QSize() : inside;
}

void OpenDisplay::paintGL() {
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
  const bool fresh = upload;  // a new picture, not the old one again for a new context
  if (!upload && _hasPicture && !_uploaded && !_upload.empty()) upload = true;
  const qreal dpr = devicePixelRatioF();
  glViewport(0, 0, static_cast<int>(std::lround(width() * dpr)),
             static_cast<int>(std::lround(height() * dpr)));
  if (upload) {
    const int w = static_cast<int>(_texSize.width());
    const int h = static_cast<int>(_texSize.height());
    const int pairs = (w + 1) / 2;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, _texture);
    // A texture of the same size is filled again rather than made anew.
    if (_textureSize == QSize(pairs, h)) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pairs, h, GL_RGBA, GL_UNSIGNED_BYTE,
                      _upload.data());
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pairs, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   _upload.data());
      _textureSize = QSize(pairs, h);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    _hasPicture = true;
    _uploaded = true;
    OpenDisplayUploadObserver* o = fresh ? g_uploadObserver.load(std::memory_order_acquire) : nullptr;
    if (o != nullptr) o->pictureUploaded(this, _upload.data(), w, h);
  }
  _hasPicture = _hasPicture && !cleared;
  drawBolder();
  drawVideo();
  drawText();
}

int OpenDisplay::frameWidth() const {
  // The selected pane's frame is two device pixels wide (at least), so that
  // it is easy to find; the grey one is one pixel, around the picture.
  return _isSelected ? std::max(2, static_cast<int>(std::lround(2 * devicePixelRatioF()))) : 1;
}

void OpenDisplay::drawBolder() {
  // The frame is the outer rings of pixels: clear everything to its colour,
  // then the inside to black.
  const qreal dpr = devicePixelRatioF();
  const int fw = static_cast<int>(std::lround(width() * dpr));
  const int fh = static_cast<int>(std::lround(height() * dpr));
  const int bw = frameWidth();
  if (_isSelected) {
    glClearColor(0, 1, 0, 1);
  } else {
    glClearColor(0.8f, 0.8f, 0.8f, 1);
  }
  glClear(GL_COLOR_BUFFER_BIT);
  if (fw > 2 * bw && fh > 2 * bw) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(bw, bw, fw - 2 * bw, fh - 2 * bw);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }
  glClearColor(0, 0, 0, 1);
}

void OpenDisplay::drawVideo() {
  if (!_hasPicture || !_videoProgram || _texSize.width() < 1 || _texSize.height() < 1) return;
  const float W = static_cast<float>(width());
  const float H = static_cast<float>(height());
  const int w = static_cast<int>(_texSize.width());
  const float s1 = static_cast<float>(w) / static_cast<float>(((w + 1) / 2) * 2);
  // The picture's first row at the top, inside the one-pixel frame.
  const GLfloat pos[] = {1, 1, W - 1, 1, 1, H - 1, W - 1, H - 1};
  const GLfloat uv[] = {0, 0, s1, 0, 0, 1, s1, 1};
  // One picture pixel per device pixel inside the frame: the cheaper program.
  const qreal dpr = devicePixelRatioF();
  const bool oneToOne = _oneToOneProgram &&
                        w == static_cast<int>(std::lround((width() - 2) * dpr)) &&
                        static_cast<int>(_texSize.height()) ==
                            static_cast<int>(std::lround((height() - 2) * dpr));
  QOpenGLShaderProgram* program = oneToOne ? _oneToOneProgram.get() : _videoProgram.get();
  program->bind();
  program->setUniformValue("uView", QVector2D(W, H));
  program->setUniformValue("uPicture", 0);
  program->setUniformValue("uSize", QVector2D(static_cast<float>(((w + 1) / 2) * 2),
                                              static_cast<float>(_texSize.height())));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, _texture);
  npc::platform::DrawPixelQuad(this, pos, uv);
  glBindTexture(GL_TEXTURE_2D, 0);
  program->release();
  // A frame wider than one pixel lies over the picture's edge.
  const int bw = frameWidth();
  if (bw > 1) {
    const int fw = static_cast<int>(std::lround(width() * dpr));
    const int fh = static_cast<int>(std::lround(height() * dpr));
    glEnable(GL_SCISSOR_TEST);
    glClearColor(0, 1, 0, 1);
    for (const QRect& r : {QRect(0, 0, fw, bw), QRect(0, fh - bw, fw, bw), QRect(0, 0, bw, fh),
                           QRect(fw - bw, 0, bw, fh)}) {
      glScissor(r.x(), r.y(), r.width(), r.height());
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 1);
  }
}

void OpenDisplay::drawText() {
  if (!_textRenderer) return;
  const QSize view = size();
  const qreal W = view.width();
  const qreal H = view.height();
  // An empty text draws nothing (not even its backing).
  if (_title && !_title->string().isEmpty())
    _textRenderer->draw(this, *_title, QPointF(5, 5), view);
  if (_deviceName && _bShowTitle && !_deviceName->string().isEmpty()) {
    // Above the frame, whose width is in device pixels.
    const QSizeF s = _deviceName->frameSize();
    const qreal frame = frameWidth() / devicePixelRatioF();
    _textRenderer->draw(this, *_deviceName, QPointF(W - s.width() - 5, H - s.height() - frame),
                        view);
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
    _textRenderer->draw(this, *_recordString, QPointF(W - s.width() - 20, 5), view);
  }
}
