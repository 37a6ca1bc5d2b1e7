// One OpenGL surface for a set of video panes (the grid's sixteen, or a
// single pane of its own): a native child window over the widget that holds
// the panes, with one context, one canvas and one present for all of them.
// Each pane keeps its widget (geometry, visibility, the API); the surface
// draws the panes' pictures and overlays into their rectangles.
//
// A redraw draws only the panes that changed (a new picture, a new overlay,
// the frame colour) into the canvas, which keeps the others' pixels, then
// copies the canvas to the window and swaps. Redraws asked for within one
// screen interval are coalesced into one, at most at the screen's rate.
// A pane moved, shown or hidden, or a resized window, redraws every pane.
//
// The window lets input through to the widgets under it: clicks, double
// clicks and keys reach the grid as before. GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <vector>

class OpenDisplay;
class QOpenGLContext;
class QOpenGLFunctions;
class QOpenGLShaderProgram;
class QWidget;
namespace npc::platform {
class TextTextureRenderer;
}

class VideoSurface : public QWindow {
 public:
  // The surface and its container widget over host (filling it, kept so
  // on every resize of host); the container is host's child, the surface
  // the container's. Panes are drawn where they lie in host.
  static VideoSurface* attach(QWidget* host);

  ~VideoSurface() override;

  QWidget* host() const { return _host; }
  // Panes drawn by this surface; a pane's GL objects go with removePane.
  void addPane(OpenDisplay* pane);
  void removePane(OpenDisplay* pane);
  // A pane's picture or overlays changed: the next redraw draws it.
  void paneChanged(OpenDisplay* pane);
  // A pane moved, was shown or hidden: the next redraw draws every pane.
  void layoutChanged();

  // The pane as the canvas holds it now (drawn first if it is due), its
  // first row first; null if there is no context.
  QImage grabPane(OpenDisplay* pane);

  // Shared by the panes while drawing (current context).
  QOpenGLFunctions* gl() const;
  QOpenGLShaderProgram* videoProgram() const { return _videoProgram.get(); }
  QOpenGLShaderProgram* oneToOneProgram() const { return _oneToOneProgram.get(); }
  npc::platform::TextTextureRenderer* textRenderer() const { return _textRenderer.get(); }
  // Redraws presented so far (for measurements and tests).
  long presents() const { return _presents; }

 protected:
  void exposeEvent(QExposeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;  // the host's resizes

 private:
  explicit VideoSurface(QWidget* host);
  void schedule();
  // Draws what is due into the canvas; presents it when the window is
  // exposed and present is set.
  void render(bool present);
  bool makeCurrent();
  void releaseGL();
  QRect paneRect(OpenDisplay* pane) const;  // in canvas pixels, top-left origin

  QPointer<QWidget> _host;
  QWidget* _container = nullptr;
  std::vector<OpenDisplay*> _panes;
  std::unique_ptr<QOpenGLContext> _context;
  // The canvas: a framebuffer object over a texture that keeps every pane's
  // pixels, copied to the window's back buffer at each present; none where
  // the back buffer itself keeps them (_inPlace).
  void makeCanvas(QSize pixels);
  void dropCanvas();
  unsigned _canvasFbo = 0;
  unsigned _canvasTexture = 0;
  QSize _canvasSize;  // the pixels drawn into (canvas or window)
  bool _inPlace = false;
  std::unique_ptr<QOpenGLShaderProgram> _videoProgram;
  std::unique_ptr<QOpenGLShaderProgram> _oneToOneProgram;
  std::unique_ptr<npc::platform::TextTextureRenderer> _textRenderer;
  bool _glReady = false;
  bool _all = true;  // every pane is due (layout, resize, a new canvas)
  QTimer _timer;     // the coalesced redraw
  QElapsedTimer _sincePresent;
  long _presents = 0;
};
