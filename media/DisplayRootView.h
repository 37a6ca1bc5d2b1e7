// A pane with the video view's interface built from standard widgets: the
// video view filling it, labels for device name, status, pane number and the
// record mark. The application itself uses OpenDisplay directly.
#pragma once

#include <QLabel>
#include <QRect>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <cstdint>

class OpenDisplay;

class DisplayRootView : public QWidget {
 public:
  explicit DisplayRootView(QWidget* parent = nullptr);

  QLabel* deviceLabel() const { return _deviceLabel; }
  QLabel* statusLabel() const { return _statusLabel; }
  QLabel* indexLabel() const { return _indexLabel; }
  QLabel* recordLabel() const { return _recordLabel; }
  OpenDisplay* displayView() const { return _displayView; }
  QWidget* controlView() const { return _controlView; }
  void setControlView(QWidget* view) { _controlView = view; }

  void setSelected(bool selected);
  void setDisplayArea(const QRect& rect);
  void resizeTexture(QSizeF size);
  void displayYUV422(const uint8_t* bytes);
  void clear();
  void setDeviceName(const QString& text);
  void setTitle(const QString& text);
  void setIndex(int index);
  void setRecording(bool recording);
  void setShowTitle(bool show);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* _deviceLabel;
  QLabel* _statusLabel;
  QLabel* _indexLabel;
  OpenDisplay* _displayView;
  QLabel* _recordLabel;
  QWidget* _controlView = nullptr;
};
