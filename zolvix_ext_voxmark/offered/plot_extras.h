#pragma once
// Plot helpers of the workbench: a colour-map menu whose first argument is the parent widget.

#include <utility>

#include "plotkit/ColorMapMenu.h"

namespace voxmark::plot_extras {

/// The toolkit's colour-map menu with the parent widget as the first, optional constructor
/// argument. Every further argument goes on to plotkit::ColorMapMenu in the order given, so
/// `ColorMapMenu(parent, names, current)` builds exactly the toolkit menu
/// `plotkit::ColorMapMenu(parent, names, current)`; whatever that constructor throws reaches
/// the caller unchanged.
class ColorMapMenu : public plotkit::ColorMapMenu {
  Q_OBJECT
 public:
  explicit ColorMapMenu(QWidget* parent = nullptr);

  template <class First, class... Rest>
  ColorMapMenu(QWidget* parent, First&& first, Rest&&... rest)
      : plotkit::ColorMapMenu(parent, std::forward<First>(first), std::forward<Rest>(rest)...) {}

  ~ColorMapMenu() override;
};

}  // namespace voxmark::plot_extras
