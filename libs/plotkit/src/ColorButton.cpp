/*
 * Shows a colour as a clickable swatch and lets the user pick another one in a colour dialog.
 * Changes go through setColor, which works with two colours: the one shown, and the last settled
 * one, which a cancelled dialog returns to. Live edits in the dialog arrive with finished = false,
 * and accepting it arrives with finished = true.
 */
#include "plotkit/ColorButton.h"

#include <QColorDialog>
#include <QPainter>
#include <QStyleOptionButton>

namespace plotkit {

ColorButton::ColorButton(QWidget* parent, const QColor& color) : QPushButton(parent), color_(color) {
  setMinimumHeight(15);
  setMinimumWidth(15);
  origColor_ = color_;
  connect(this, &QPushButton::clicked, this, &ColorButton::selectColor);
}

ColorButton::~ColorButton() = default;

// sigColorChanged compares against the settled colour, not the one last shown. Dragging from red
// over green to blue and then accepting blue emits it once, although that last call no longer
// changes color_.
void ColorButton::setColor(const QColor& color, bool finished) {
  const bool changed = color != color_;
  color_ = color;
  update();
  if (changed) Q_EMIT sigColorChanging(this);
  if (finished) {
    if (color_ != origColor_) Q_EMIT sigColorChanged(this);
    origColor_ = color_;
  }
}

QColorDialog* ColorButton::colorDialog() const { return dialog_; }

void ColorButton::selectColor() {
  if (!dialog_) {
    dialog_ = new QColorDialog(this);
    dialog_->setOption(QColorDialog::ShowAlphaChannel, true);
    connect(dialog_, &QColorDialog::currentColorChanged, this,
            [this](const QColor& c) {
              if (c.isValid()) setColor(c, false);
            });
    connect(dialog_, &QColorDialog::accepted, this,
            [this] { setColor(dialog_->selectedColor().isValid() ? dialog_->selectedColor() : color_, true); });
    connect(dialog_, &QColorDialog::rejected, this, [this] { setColor(origColor_, false); });
  }
  // The dialog is created once and reused, so each opening has to record the colour to restore on
  // cancel and load the current colour into it again.
  origColor_ = color_;
  dialog_->setCurrentColor(color_);
  dialog_->open();
}

void ColorButton::paintEvent(QPaintEvent* ev) {
  QPushButton::paintEvent(ev);
  QPainter p(this);
  const QRect r = rect().adjusted(6, 6, -6, -6);
  if (r.width() <= 0 || r.height() <= 0) return;
  // A checkerboard behind the swatch makes transparency visible.
  const int s = 5;
  for (int y = r.top(); y <= r.bottom(); y += s)
    for (int x = r.left(); x <= r.right(); x += s) {
      const bool dark = (((x - r.left()) / s) + ((y - r.top()) / s)) % 2;
      p.fillRect(QRect(x, y, s, s).intersected(r), dark ? QColor(100, 100, 100) : QColor(200, 200, 200));
    }
  p.setPen(Qt::black);
  p.setBrush(color_);
  p.drawRect(r);
}

}  // namespace plotkit
