#pragma once
// The headless workbench of the window benchmarks: a scan-like volume and label map, and the
// window embedded in a shown shell as the tool tab embeds it (offscreen platform, 3-D dock
// hidden, every dialog answered "rejected").
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zolvix_ext_voxmark/WorkbenchWindow.h"

namespace benchwb {

/// Layered B-scans with speckle, so the value range and the en-face are those of a scan.
inline nd::Array standardVolume(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  nd::Array v = nd::Array::uninitialized(nd::DType::u16, {frames, depth, width});
  auto* p = v.data<std::uint16_t>();
  std::uint32_t seed = 7;
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t z = 0; z < depth; ++z)
      for (std::int64_t x = 0; x < width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t band = (z / 64) % 2 ? 9000u : 3000u;
        p[(f * depth + z) * width + x] = static_cast<std::uint16_t>(band + (seed >> 20));
      }
  return v;
}

/// Label maps as a labelled scan has them: a few layers of labels across every B-scan.
inline nd::Array standardLabels(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  nd::Array m = nd::Array::uninitialized(nd::DType::u8, {frames, depth, width});
  auto* p = m.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t z = 0; z < depth; ++z)
      for (std::int64_t x = 0; x < width; ++x)
        p[(f * depth + z) * width + x] =
            static_cast<std::uint8_t>(z > 300 + x / 10 && z < 420 + f / 8 ? 1 + z / 40 % 4 : 0);
  return m;
}

/// The tab's boot shell: a widget with a margin-less box layout that the window embeds in.
struct Shell {
  QWidget widget;
  Shell() {
    auto* l = new QVBoxLayout(&widget);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
  }
};

/// The window, fully constructed, shown in its shell, with `volume_path` as its only volume
/// (no label-map companion, no curves).
struct Workbench {
  Shell shell;
  std::unique_ptr<voxmark::WorkbenchWindowClass> window;
  explicit Workbench(const QString& volume_path) {
    window = std::make_unique<voxmark::WorkbenchWindowClass>(
        zolvix::KwArgs{{"embed_parent", QVariant::fromValue<QObject*>(&shell.widget)}});
    QElapsedTimer t;
    t.start();
    while (!window->_setup_complete && t.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!window->_setup_complete) {
      std::fprintf(stderr, "the window did not finish its construction\n");
      std::exit(1);
    }
    // No dialog may wait for a user: every one is answered "rejected" at once.
    window->dialogs().runDialog = [](QDialog&) { return int(QDialog::Rejected); };
    if (window->dock_3d) window->dock_3d->setVisible(false);
    shell.widget.resize(1600, 1000);
    shell.widget.show();
    window->session().volumeSet().volumes = QStringList{volume_path};
    window->session().volumeSet().labelMaps = QStringList{QString()};
    window->session().volumeSet().curves = QStringList{};
  }
};

/// Runs the events queued so far (deferred updates, repaints), briefly.
inline void drainEvents() {
  for (int k = 0; k < 10; ++k) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace benchwb
