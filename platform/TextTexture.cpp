/*
 * Renders a line of text into an image on the CPU and shows it as a blended OpenGL quad placed in
 * view pixels. Changing the text only redraws the image and marks it dirty; the upload waits until
 * draw() asks for the texture name, so setting text needs no current context. The renderer draws
 * nothing until initialize() has linked its program. The free functions at the end share the
 * vertex shader, texture settings and attribute numbers with other pixel-based drawing code.
 */
#include "platform/TextTexture.h"

#include <QFontMetricsF>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QVector2D>

#include <cmath>

namespace npc::platform {

namespace {
constexpr int kMargin = 2;  // pixels around the text inside its box

// Maps view pixels to clip space and flips y. In a view 200 wide, x = 0, 100 and 200 become -1, 0
// and 1, while y = 0 becomes +1, the top edge.
const char* kPixelQuadVertex = R"(
attribute vec2 aPos;
attribute vec2 aTex;
uniform vec2 uView;
varying vec2 vTex;
void main() {
  vTex = aTex;
  gl_Position = vec4(aPos.x * 2.0 / uView.x - 1.0, 1.0 - aPos.y * 2.0 / uView.y, 0.0, 1.0);
}
)";

const char* kFragment = R"(
uniform sampler2D uTex;
varying vec2 vTex;
void main() {
  gl_FragColor = texture2D(uTex, vTex);
}
)";
}  // namespace

TextTexture::TextTexture(const QString& text, const QFont& font, const QColor& textColor,
                         const QColor& boxColor, const QColor& borderColor)
    : _text(text), _font(font), _textColor(textColor), _boxColor(boxColor),
      _borderColor(borderColor) {
  render();
}

TextTexture::~TextTexture() = default;

void TextTexture::setString(const QString& text, const QFont& font) {
  // Skips the redraw and the later upload when nothing changed, so callers may set the same text
  // repeatedly at little cost.
  if (text == _text && font == _font) return;
  _text = text;
  _font = font;
  render();
}

QSizeF TextTexture::measure(const QString& text, const QFont& font) {
  // The height comes from the font and not from the letters, so the box keeps its height when only
  // the text changes.
  QFontMetricsF fm(font);
  return QSizeF(fm.horizontalAdvance(text), fm.height());
}

QSizeF TextTexture::frameSize() const { return QSizeF(_image.width(), _image.height()); }

void TextTexture::render() {
  const QSizeF textSize = measure(_text, _font);
  // Rounding up keeps the last fraction of a pixel: an advance of 40.3 gives 41 + 4 = 45 pixels.
  const int w = std::max(1, static_cast<int>(std::ceil(textSize.width())) + 2 * kMargin);
  const int h = std::max(1, static_cast<int>(std::ceil(textSize.height())) + 2 * kMargin);
  QImage image(w, h, QImage::Format_RGBA8888_Premultiplied);
  // A new QImage holds uninitialized pixels, so the fill must cover it before anything is painted.
  image.fill(_boxColor);
  {
    // The inner scope ends the painter before the image it paints on is moved away.
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    if (_borderColor.alpha() > 0) {
      p.setPen(_borderColor);
      // The half-pixel offset centres a one-pixel pen on the outermost pixels: with w = 45 the
      // line runs from 0.5 to 44.5, the middle of the last column.
      p.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));
    }
    p.setFont(_font);
    p.setPen(_textColor);
    QFontMetricsF fm(_font);
    // drawText takes the baseline, so the ascent is added to the top margin.
    p.drawText(QPointF(kMargin, kMargin + fm.ascent()), _text);
  }
  _image = std::move(image);
  _dirty = true;
}

unsigned TextTexture::textureName(QOpenGLFunctions* gl) {
  if (_texture == 0) {
    _texture = NewPixelTexture(gl);
    // A new texture has no pixels yet, so the image must be uploaded even if it did not change.
    _dirty = true;
  }
  gl->glBindTexture(GL_TEXTURE_2D, _texture);
  if (_dirty) {
    // Four-byte pixels make each row a multiple of four, so this alignment fits; afterwards it is
    // left at 1, not at its previous value.
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, _image.width(), _image.height(), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, _image.constBits());
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    _dirty = false;
  }
  return _texture;
}

void TextTexture::releaseGL(QOpenGLFunctions* gl) {
  if (_texture != 0 && gl != nullptr) gl->glDeleteTextures(1, &_texture);
  _texture = 0;
  // Lets a later textureName() create and fill a new texture.
  _dirty = true;
}

TextTextureRenderer::TextTextureRenderer() = default;
TextTextureRenderer::~TextTextureRenderer() = default;

bool TextTextureRenderer::initialize() {
  auto program = std::make_unique<QOpenGLShaderProgram>();
  if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, kPixelQuadVertex) ||
      !program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragment)) {
    return false;
  }
  // Locations take effect at link time, so they are bound before link(); they must match the
  // indices in DrawPixelQuad().
  program->bindAttributeLocation("aPos", 0);
  program->bindAttributeLocation("aTex", 1);
  if (!program->link()) return false;
  _program = std::move(program);
  return true;
}

void TextTextureRenderer::draw(QOpenGLFunctions* gl, TextTexture& text, QPointF topLeft,
                               QSize viewSize) {
  if (!_program || viewSize.isEmpty()) return;
  const unsigned tex = text.textureName(gl);
  // Whole-pixel corners keep one texel on one pixel under nearest sampling; 10.4 becomes 10.
  const float x0 = static_cast<float>(std::round(topLeft.x()));
  const float y0 = static_cast<float>(std::round(topLeft.y()));
  const float x1 = x0 + static_cast<float>(text.frameSize().width());
  const float y1 = y0 + static_cast<float>(text.frameSize().height());
  // Strip order is top-left, top-right, bottom-left, bottom-right. Image row 0 is uploaded first
  // and sits at v = 0, so the text needs no flip.
  const GLfloat pos[] = {x0, y0, x1, y0, x0, y1, x1, y1};
  const GLfloat uv[] = {0, 0, 1, 0, 0, 1, 1, 1};
  _program->bind();
  _program->setUniformValue("uView", QVector2D(viewSize.width(), viewSize.height()));
  _program->setUniformValue("uTex", 0);
  gl->glActiveTexture(GL_TEXTURE0);
  gl->glBindTexture(GL_TEXTURE_2D, tex);
  gl->glEnable(GL_BLEND);
  gl->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // the image is premultiplied
  DrawPixelQuad(gl, pos, uv);
  gl->glDisable(GL_BLEND);
  _program->release();
}

void TextTextureRenderer::releaseGL() { _program.reset(); }

const char* PixelQuadVertexShader() { return kPixelQuadVertex; }

unsigned NewPixelTexture(QOpenGLFunctions* gl) {
  unsigned texture = 0;
  gl->glGenTextures(1, &texture);
  gl->glBindTexture(GL_TEXTURE_2D, texture);
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

// The pointers refer to client memory, so no buffer may be bound to GL_ARRAY_BUFFER, and the
// arrays need to last only until the call returns.
void DrawPixelQuad(QOpenGLFunctions* gl, const float pos[8], const float uv[8]) {
  gl->glEnableVertexAttribArray(0);
  gl->glEnableVertexAttribArray(1);
  gl->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
  gl->glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, uv);
  gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  gl->glDisableVertexAttribArray(0);
  gl->glDisableVertexAttribArray(1);
}

}  // namespace npc::platform
