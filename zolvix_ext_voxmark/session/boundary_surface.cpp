#include "zolvix_ext_voxmark/session/boundary_surface.h"

#include <utility>

namespace voxmark::session {

BoundarySurface::BoundarySurface(const ImageVolumes& images, LabelMapSet& maps, QObject* parent)
    : QObject(parent), _images(images), _maps(maps) {
  rebuildTimer = new QTimer(this);
  rebuildTimer->setSingleShot(true);
  connect(rebuildTimer, &QTimer::timeout, this, &BoundarySurface::rebuildDue);
}

// ---- curves ------------------------------------------------------------------------------------

const core::NumberedCurves& BoundarySurface::refreshLayerNames() {
  if (const nd::Dict* c = curvesDict()) layerNames = core::_numberic_curve_names(c->keys());
  return layerNames;
}

BoundarySurface::CurveResult BoundarySurface::acceptCurves(const nd::Value& loaded,
                                                           const std::optional<nd::Shape>& volumeShape,
                                                           const QString& subject) {
  CurveResult out;
  std::optional<nd::Dict> found = core::_resolveCurveData(loaded);
  if (!found) return out;
  if (volumeShape) {
    const auto [fits, why] = core::_validateCurveDataForVolume(*found, *volumeShape);
    if (!fits) {
      out.outcome = CurveOutcome::Mismatch;
      out.message = subject + QStringLiteral(" does not match the loaded volume size.\n\n") +
                    QString::fromStdString(why) + QStringLiteral("\n\nThe segmentation was not loaded.");
      return out;
    }
  }
  curves = std::move(found);
  refreshLayerNames();
  out.outcome = CurveOutcome::Accepted;
  Q_EMIT curvesChanged();
  return out;
}

// ---- boundary choice -----------------------------------------------------------------------------

BoundaryChoice BoundarySurface::defaultChoice() const {
  BoundaryChoice c;
  if (!curvesDict() || layerNames.empty()) return c;
  c.upperLayer = QString::fromStdString(layerNames.front().first);
  c.lowerLayer = QString::fromStdString(layerNames.back().first);
  return c;
}

nd::Array BoundarySurface::boundaryFor(const BoundaryChoice& c, Side side) const {
  core::BoundaryControls controls;
  controls.upper_text = c.upperLayer.toStdString();
  controls.upper_offset = c.upperOffset;
  controls.lower_text = c.lowerLayer.toStdString();
  controls.lower_offset = c.lowerOffset;
  return core::_getBoundaryFromControls(curvesDict(), layerNames, side == Side::Upper ? "upper" : "lower",
                                        controls);
}

void BoundarySurface::selectBoundaries(const BoundaryChoice& c) {
  nd::Array up = boundaryFor(c, Side::Upper);
  nd::Array low = boundaryFor(c, Side::Lower);
  choice = c;
  upper = std::move(up);
  lower = std::move(low);
}

bool BoundarySurface::setChoice(const BoundaryChoice& c) {
  if (!_images.volume.valid() || !curvesDict()) {
    // Nothing to take boundaries from yet; the offsets chosen meanwhile still count for the
    // next volume that keeps them.
    choice.upperOffset = c.upperOffset;
    choice.lowerOffset = c.lowerOffset;
    return false;
  }
  // Clipped into the depth and ordered now, so the B-scans show where the slab will be; the
  // slab itself follows after the debounce.
  const core::BoundarySurface clipped =
      core::_generateBoundarySurface(boundaryFor(c, Side::Upper), boundaryFor(c, Side::Lower), _images.volume.dim(1));
  choice = c;
  upper = clipped.upper_boundary;
  lower = clipped.lower_boundary;
  Q_EMIT boundariesChanged();
  rebuildTimer->start(kRebuildDelayMs);
  return true;
}

// ---- projection and rebuild ----------------------------------------------------------------------

std::string_view BoundarySurface::projectionName(core::ProjectionKind kind) {
  switch (kind) {
    case core::ProjectionKind::Maximum: return "Maximum";
    case core::ProjectionKind::Minimum: return "Minimum";
    case core::ProjectionKind::Thickness: return "Thickness";
    case core::ProjectionKind::Mean: break;
  }
  return "Mean";
}

nd::Array BoundarySurface::rebuild(const QString& map, Scope scope, bool recordWrittenBack) {
  const nd::Array& volume = _images.volume;
  if (!volume.valid() || volume.ndim() != 3) throw nd::ValueError("no volume is loaded");
  const nd::Array* labels = nullptr;
  if (!map.isEmpty()) {
    labels = _maps.labels(map);
    if (!labels) throw nd::ValueError("volume_mask has no entry '" + map.toStdString() + "'");
  }
  if (scope == Scope::SlabAndEnfaces) {
    // The boundaries already hold any choice still waiting for the debounce: this rebuild
    // covers it.
    rebuildTimer->stop();
    core::BoundarySurface surface = core::_generateBoundarySurface(upper, lower, volume.dim(1));
    // A new slab object: a running write-back keeps reading the one it was given.
    slab = std::move(surface.slab_mask);
    ++_slabSerial;
    top = surface.upper_min;
    bottom = surface.lower_max;
    upper = std::move(surface.upper_boundary);
    lower = std::move(surface.lower_boundary);
    useSlab = surface.use_slab_mask;
    // The other maps' label en-faces were projected over the previous slab: they hold nothing
    // now and are built over this one when next needed.
    if (_maps.enfaces)
      for (auto&& [key, entry] : *_maps.enfaces)
        if (QString::fromStdString(key) != map) entry = nd::Value();
    Q_EMIT slabChanged();
  }
  const std::int64_t rowsFrom = top.value_or(0);
  const std::int64_t rowsTo = bottom.value_or(volume.dim(1));
  displayEnface = core::_generateEnfaceImage(volume, rowsFrom, rowsTo, slab.get(), projectionName(_projection), true,
                                             useSlab);
  nd::Array label;
  if (labels) {
    label = LabelMapSet::projectEnface(*labels, rowsFrom, rowsTo, slab.get(), useSlab);
    if (!_maps.enfaces) _maps.enfaces = nd::Dict{};
    _maps.enfaces->set(map.toStdString(), nd::Value(label));
    if (recordWrittenBack) _maps.setSyncedEnface(map, label);
  }
  Q_EMIT displayEnfaceChanged();
  return label;
}

void BoundarySurface::clear() {
  rebuildTimer->stop();
  curves.reset();
  layerNames.clear();
  upper = nd::Array();
  lower = nd::Array();
  slab.reset();
  top.reset();
  bottom.reset();
  useSlab = true;
  displayEnface = nd::Array();
  // The layers belong to the curves; the offsets the user chose stay, as the projection does.
  choice = BoundaryChoice{QString(), choice.upperOffset, QString(), choice.lowerOffset};
}

}  // namespace voxmark::session
