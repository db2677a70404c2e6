/*
 * Builds the toolkit's menu from a parent alone, without further arguments.
 */
#include "zolvix_ext_voxmark/offered/plot_extras.h"

namespace voxmark::plot_extras {

ColorMapMenu::ColorMapMenu(QWidget* parent) : plotkit::ColorMapMenu(parent) {}

ColorMapMenu::~ColorMapMenu() = default;

}  // namespace voxmark::plot_extras
