#pragma once
// A push button that shows an RGBA colour and lets the user pick another one.

#include <QColor>
#include <QPushButton>

class QColorDialog;

namespace plotkit {

/// Shows its colour as a filled swatch. A click opens a colour dialog (with alpha); while the
/// user browses colours in the dialog `sigColorChanging` is emitted, and when the dialog is
/// accepted `sigColorChanged` is emitted once. A cancelled dialog restores the previous colour.
/// `setColor(c, finished)` emits `sigColorChanging` and, when `finished` is true, `sigColorChanged`
/// (only if the colour really changed).
class ColorButton : public QPushButton {
  Q_OBJECT
 public:
  explicit ColorButton(QWidget* parent = nullptr, const QColor& color = QColor(128, 128, 128));
  ~ColorButton() override;

  QColor color() const { return color_; }
  void setColor(const QColor& color, bool finished = true);

 Q_SIGNALS:
  void sigColorChanged(plotkit::ColorButton* button);
  void sigColorChanging(plotkit::ColorButton* button);

 public Q_SLOTS:
  /// Opens the colour dialog (non-blocking); `colorDialog()` returns it while it is open.
  void selectColor();

 public:
  QColorDialog* colorDialog() const;

 protected:
  void paintEvent(QPaintEvent* ev) override;

 private:
  QColor color_;
  QColor origColor_;
  QColorDialog* dialog_ = nullptr;
};

}  // namespace plotkit
