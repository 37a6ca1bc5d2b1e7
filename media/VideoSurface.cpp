#include "media/VideoSurface.h"

#include <QCoreApplication>
#include <QEvent>
#include <QExposeEvent>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>

#include "media/OpenDisplay.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/TextTexture.h"

using npc::LogF;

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

}  // namespace

VideoSurface* VideoSurface::attach(QWidget* host) {
  auto* surface = new VideoSurface(host);
  // The container owns the surface; it lies over the whole host and lets
  // the mouse through to the widgets under it.
  QWidget* container = QWidget::createWindowContainer(surface, host, Qt::WindowTransparentForInput);
  container->setAttribute(Qt::WA_TransparentForMouseEvents);
  container->setFocusPolicy(Qt::NoFocus);
  container->setGeometry(host->rect());
  container->show();
  surface->_container = container;
  host->installEventFilter(surface);
  return surface;
}

VideoSurface::VideoSurface(QWidget* host) : _host(host) {
  setSurfaceType(QSurface::OpenGLSurface);
  setFormat(OpenDisplay::defaultPixelFormat());
  setFlags(flags() | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  _timer.setSingleShot(true);
  _timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&_timer, &QTimer::timeout, this, [this] { render(true); });
  _sincePresent.start();
}

VideoSurface::~VideoSurface() {
  if (_host) _host->removeEventFilter(this);
  releaseGL();
  for (OpenDisplay* pane : _panes) {
    pane->surfaceGone();
    pane->_surface = nullptr;
  }
}

void VideoSurface::releaseGL() {
  if (!_context) return;
  if (makeCurrent()) {
    for (OpenDisplay* pane : _panes) pane->releaseGL(*this);
    dropCanvas();
    _videoProgram.reset();
    _oneToOneProgram.reset();
    if (_textRenderer) _textRenderer->releaseGL();
    _context->doneCurrent();
  } else {
    for (OpenDisplay* pane : _panes) pane->surfaceGone();
  }
  _textRenderer.reset();
  _glReady = false;
  _context.reset();
}

void VideoSurface::addPane(OpenDisplay* pane) {
  if (std::find(_panes.begin(), _panes.end(), pane) != _panes.end()) return;
  _panes.push_back(pane);
  pane->surfaceGone();  // nothing of it in this context yet
  layoutChanged();
}

void VideoSurface::removePane(OpenDisplay* pane) {
  const auto it = std::find(_panes.begin(), _panes.end(), pane);
  if (it == _panes.end()) return;
  if (_context && makeCurrent()) {
    pane->releaseGL(*this);
    _context->doneCurrent();
  } else {
    pane->surfaceGone();
  }
  _panes.erase(it);
  layoutChanged();
}

void VideoSurface::paneChanged(OpenDisplay* pane) {
  pane->_due = true;
  schedule();
}

void VideoSurface::layoutChanged() {
  _all = true;
  schedule();
}

QOpenGLFunctions* VideoSurface::gl() const { return _context ? _context->functions() : nullptr; }

void VideoSurface::schedule() {
  if (_timer.isActive()) return;
  // At most one redraw per screen interval: the changes of the interval
  // come together into the next one.
  const QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  const double hz = s != nullptr && s->refreshRate() >= 1 ? s->refreshRate() : 60.0;
  const int interval = static_cast<int>(std::floor(1000.0 / hz));
  const qint64 since = _sincePresent.elapsed();
  _timer.start(static_cast<int>(std::max<qint64>(0, interval - since)));
}

void VideoSurface::exposeEvent(QExposeEvent*) {
  if (!isExposed()) return;
  _all = true;  // the window's pixels are undefined after an expose
  render(true);
}

bool VideoSurface::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _host && event->type() == QEvent::Resize && _container != nullptr) {
    _container->setGeometry(_host->rect());
    layoutChanged();
  }
  return false;
}

bool VideoSurface::makeCurrent() {
  if (!_context) {
    if (handle() == nullptr) return false;  // no native window yet
    _context = std::make_unique<QOpenGLContext>();
    _context->setFormat(requestedFormat());
    if (!_context->create()) {
      LogF(2, "video surface: no OpenGL context");
      _context.reset();
      return false;
    }
  }
  return _context->makeCurrent(this);
}

QRect VideoSurface::paneRect(OpenDisplay* pane) const {
  const qreal dpr = devicePixelRatio();
  const QPoint at = pane->mapTo(_host.data(), QPoint(0, 0));
  return QRect(static_cast<int>(std::lround(at.x() * dpr)), static_cast<int>(std::lround(at.y() * dpr)),
               static_cast<int>(std::lround(pane->width() * dpr)),
               static_cast<int>(std::lround(pane->height() * dpr)));
}

void VideoSurface::render(bool present) {
  _timer.stop();
  if (!_host || !makeCurrent()) return;
  // The interval runs from the start of a redraw to the start of the next.
  if (present && isExposed()) _sincePresent.restart();
  QOpenGLFunctions* f = _context->functions();
  if (!_glReady) {
    f->initializeOpenGLFunctions();
    _videoProgram = VideoProgram(kVideoFragment);
    _oneToOneProgram = VideoProgram(kVideoFragmentOneToOne);
    _textRenderer = std::make_unique<npc::platform::TextTextureRenderer>();
    if (!_textRenderer->initialize()) LogF(2, "video view: text program failed");
    // Mesa's software rasterisers keep the back buffer's pixels across a swap
    // (it is copied to the window, never exchanged): the panes are drawn
    // into it in place. Elsewhere a canvas of our own keeps them.
    const auto* renderer = reinterpret_cast<const char*>(f->glGetString(GL_RENDERER));
    const std::string name = renderer != nullptr ? renderer : "";
    _inPlace = name.find("llvmpipe") != std::string::npos ||
               name.find("softpipe") != std::string::npos;
    _glReady = true;
  }
  const QSize pixels = size() * devicePixelRatio();
  if (pixels.isEmpty()) return;
  if (_canvasSize != pixels) {
    if (_inPlace) {
      _canvasSize = pixels;
    } else {
      makeCanvas(pixels);
    }
    _all = true;
  }
  const unsigned window = _context->defaultFramebufferObject();
  f->glBindFramebuffer(GL_FRAMEBUFFER, _inPlace ? window : _canvasFbo);
  f->glDisable(GL_DITHER);
  f->glDisable(GL_BLEND);
  f->glDisable(GL_DEPTH_TEST);
  f->glDisable(GL_STENCIL_TEST);
  f->glDisable(GL_SCISSOR_TEST);
  if (_all) {
    // What no pane covers is the grid's black.
    f->glViewport(0, 0, pixels.width(), pixels.height());
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
  }
  // In stacking order: a raised pane is drawn over the others.
  std::vector<OpenDisplay*> drawn;
  std::vector<OpenDisplay*> order;
  for (QObject* child : _host->children()) {
    auto* pane = dynamic_cast<OpenDisplay*>(child);
    if (pane != nullptr && std::find(_panes.begin(), _panes.end(), pane) != _panes.end())
      order.push_back(pane);
  }
  if (std::find(_panes.begin(), _panes.end(), _host.data()) != _panes.end())
    order.push_back(static_cast<OpenDisplay*>(_host.data()));  // a pane with a surface of its own
  for (OpenDisplay* pane : order) {
    if (!pane->isVisibleTo(_host) || !(_all || pane->_due)) continue;
    const QRect r = paneRect(pane);
    if (r.isEmpty()) continue;
    pane->draw(*this, r, pixels.height());
    drawn.push_back(pane);
  }
  _all = false;
  f->glBindFramebuffer(GL_FRAMEBUFFER, window);
  if (present && isExposed()) {
    if (!_inPlace) {
      QOpenGLExtraFunctions* x = _context->extraFunctions();
      x->glBindFramebuffer(GL_READ_FRAMEBUFFER, _canvasFbo);
      x->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, window);
      x->glBlitFramebuffer(0, 0, pixels.width(), pixels.height(), 0, 0, pixels.width(),
                           pixels.height(), GL_COLOR_BUFFER_BIT, GL_NEAREST);
      f->glBindFramebuffer(GL_FRAMEBUFFER, window);
    }
    _context->swapBuffers(this);
    ++_presents;
    OpenDisplayUploadObserver* o = OpenDisplay::uploadObserver();
    if (o != nullptr)
      for (OpenDisplay* pane : drawn) o->paneDrawn(pane);
  }
}

QImage VideoSurface::grabPane(OpenDisplay* pane) {
  render(true);
  if (_canvasSize.isEmpty() || !makeCurrent()) return QImage();
  const QRect r = paneRect(pane).intersected(QRect(QPoint(0, 0), _canvasSize));
  if (r.isEmpty()) return QImage();
  QOpenGLFunctions* f = _context->functions();
  QImage image(r.size(), QImage::Format_RGBA8888);
  f->glBindFramebuffer(GL_FRAMEBUFFER, _inPlace ? _context->defaultFramebufferObject() : _canvasFbo);
  f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
  f->glReadPixels(r.x(), _canvasSize.height() - r.y() - r.height(), r.width(), r.height(), GL_RGBA,
                  GL_UNSIGNED_BYTE, image.bits());
  f->glBindFramebuffer(GL_FRAMEBUFFER, _context->defaultFramebufferObject());
  // GL's rows run bottom up: the first row of the pane first.
  return image.mirrored(false, true).convertToFormat(QImage::Format_RGB32);
}

void VideoSurface::makeCanvas(QSize pixels) {
  dropCanvas();
  QOpenGLFunctions* f = _context->functions();
  _canvasTexture = npc::platform::NewPixelTexture(f);
  f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pixels.width(), pixels.height(), 0, GL_RGBA,
                  GL_UNSIGNED_BYTE, nullptr);
  f->glBindTexture(GL_TEXTURE_2D, 0);
  f->glGenFramebuffers(1, &_canvasFbo);
  f->glBindFramebuffer(GL_FRAMEBUFFER, _canvasFbo);
  f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _canvasTexture, 0);
  if (f->glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    LogF(2, "video surface: canvas of %dx%d incomplete", pixels.width(), pixels.height());
  f->glBindFramebuffer(GL_FRAMEBUFFER, _context->defaultFramebufferObject());
  _canvasSize = pixels;
}

void VideoSurface::dropCanvas() {
  if (_context == nullptr) return;
  QOpenGLFunctions* f = _context->functions();
  if (_canvasFbo != 0) f->glDeleteFramebuffers(1, &_canvasFbo);
  if (_canvasTexture != 0) f->glDeleteTextures(1, &_canvasTexture);
  _canvasFbo = 0;
  _canvasTexture = 0;
  _canvasSize = QSize();
}
