// Text drawn into an image with QPainter and uploaded as an OpenGL texture,
// for overlays on video views: make (text, font, text, box and border
// colours), change (text, font), measure, and draw at a point.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <memory>

class QOpenGLFunctions;
class QOpenGLShaderProgram;

namespace npc::platform {

class TextTexture {
 public:
  TextTexture(const QString& text, const QFont& font, const QColor& textColor,
              const QColor& boxColor, const QColor& borderColor);
  ~TextTexture();  // the GL texture must have been released (releaseGL) by then
  TextTexture(const TextTexture&) = delete;
  TextTexture& operator=(const TextTexture&) = delete;

  // New text and font; the colours stay.
  void setString(const QString& text, const QFont& font);
  const QString& string() const { return _text; }
  // Size in pixels of the text with a font (one line).
  static QSizeF measure(const QString& text, const QFont& font);
  // Size of the drawn box (the text plus its margin).
  QSizeF frameSize() const;
  // The image the texture is made from (premultiplied RGBA bytes).
  const QImage& image() const { return _image; }

  // Texture name for the current context, uploaded when the image changed.
  unsigned textureName(QOpenGLFunctions* gl);
  // Deletes the texture; the context it was made in must be current.
  void releaseGL(QOpenGLFunctions* gl);

 private:
  void render();

  QString _text;
  QFont _font;
  QColor _textColor, _boxColor, _borderColor;
  QImage _image;
  unsigned _texture = 0;
  bool _dirty = true;
};

// Draws text textures as blended quads in a pixel coordinate system with its
// origin at the top-left corner and y growing downwards. One per context.
class TextTextureRenderer {
 public:
  TextTextureRenderer();
  ~TextTextureRenderer();
  // Compiles the program; needs a current context. False on failure.
  bool initialize();
  void draw(QOpenGLFunctions* gl, TextTexture& text, QPointF topLeft, QSize viewSize);
  void releaseGL();

 private:
  std::unique_ptr<QOpenGLShaderProgram> _program;
};

// Vertex shader for quads given in view pixels (origin top-left, y down):
// attributes aPos (location 0) and aTex (location 1), uniform vec2 uView.
const char* PixelQuadVertexShader();
// A new texture, bound to GL_TEXTURE_2D: sampled at the nearest texel,
// clamped at its edges (pictures and text drawn one texel per pixel).
unsigned NewPixelTexture(QOpenGLFunctions* gl);
// Draws one quad (a 4-vertex triangle strip) with the current program from
// pixel positions and texture coordinates, attributes 0 and 1.
void DrawPixelQuad(QOpenGLFunctions* gl, const float pos[8], const float uv[8]);

}  // namespace npc::platform
