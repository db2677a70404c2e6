#pragma once
// The boundary surface of the loaded volume: the boundary curves, the two boundaries the user
// chose from them (a layer and a row offset each), the slab between them, the projection kind
// and the display en-face projected over that slab.
//
// A change of the chosen boundaries takes effect on the boundaries at once and on the slab
// and the en-faces after a short debounce: `rebuildDue` asks the owner to call `rebuild`,
// which builds a new slab object, the display en-face and the label en-face of a map. Every
// rebuild makes a new slab object, so a background worker that was handed the previous one
// keeps reading it unchanged.
//
// The storage members are public and keep the types the window used before, so code that reads
// or writes them directly goes on working; the operations keep them in step with one another.

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix_ext_voxmark/core/curves.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/slab.h"
#include "zolvix_ext_voxmark/session/label_maps.h"
#include "zolvix_ext_voxmark/session/volume_set.h"

namespace voxmark::session {

/// Which curves bound the slab: a layer (its display name such as "1.ILM", or its layer name)
/// and a row offset for each boundary.
struct BoundaryChoice {
  QString upperLayer;
  std::int64_t upperOffset = 0;
  QString lowerLayer;
  std::int64_t lowerOffset = 0;
  bool operator==(const BoundaryChoice&) const = default;
};

class BoundarySurface : public QObject {
  Q_OBJECT
 public:
  /// The surface of the volume in `images`; label en-faces are built from and stored into `maps`.
  BoundarySurface(const ImageVolumes& images, LabelMapSet& maps, QObject* parent = nullptr);

  // ---- storage -------------------------------------------------------------------------------
  /// The boundary curves {"volume_size", "curves"}; absent before a volume is loaded.
  std::optional<nd::Dict> curves;
  /// Display name ("1.ILM") -> layer name of the curves, in display order.
  core::NumberedCurves layerNames;
  /// The chosen boundaries (frames, width): curve plus offset, clipped into the depth and
  /// ordered once set through setChoice or rebuilt.
  nd::Array upper, lower;
  /// The slab of the last rebuild, its rows [top, bottom) and whether projections use it.
  std::shared_ptr<const core::SlabMask> slab;
  /// Counts the slabs this surface has built: each SlabAndEnfaces rebuild takes the next number.
  /// Unlike the slab's address, which the allocator may hand out again once an old slab is
  /// freed, a number is never reused, so it tells whether a new slab was built.
  std::uint64_t slabSerial() const { return _slabSerial; }
  std::optional<std::int64_t> top, bottom;
  bool useSlab = true;
  /// The display en-face (frames, width) of the last rebuild, 8-bit.
  nd::Array displayEnface;
  /// The choice the boundaries were last taken from (its offsets also when there was nothing to
  /// take boundaries from); the boundary controls show it.
  BoundaryChoice choice;
  /// The rebuild debounce: single shot, a child of this surface; its timeout emits rebuildDue.
  QTimer* rebuildTimer = nullptr;
  /// How long setChoice waits for further changes before the rebuild is due.
  static constexpr int kRebuildDelayMs = 100;

  // ---- curves --------------------------------------------------------------------------------
  /// The "curves" mapping of `curves` when it is a non-empty mapping; else null.
  const nd::Dict* curvesDict() const { return core::_curves_dict(curves); }
  /// Renumbers layerNames from the curves; nothing changes while there are no curves.
  const core::NumberedCurves& refreshLayerNames();

  enum class CurveOutcome {
    NoCurves,  ///< the value holds no curve set: nothing changed
    Mismatch,  ///< the curves do not fit the volume: nothing changed, `message` says why
    Accepted,  ///< the curves are in place and their layers numbered
  };
  struct CurveResult {
    CurveOutcome outcome = CurveOutcome::NoCurves;
    QString message;
    bool accepted() const { return outcome == CurveOutcome::Accepted; }
  };
  /// Takes the curve set found in `loaded` (see core::_resolveCurveData) when it fits a volume
  /// of `volumeShape` (no shape: not checked). A set that does not fit is refused with the
  /// warning "<subject> does not match the loaded volume size. ..." for the user, `subject`
  /// naming where the curves came from. Emits curvesChanged when accepted. Throws
  /// nd::ValueError for a set whose curves cannot be read (changing nothing).
  CurveResult acceptCurves(const nd::Value& loaded, const std::optional<nd::Shape>& volumeShape,
                           const QString& subject);

  // ---- boundary choice -----------------------------------------------------------------------
  /// The choice a fresh set of curves starts with: the first layer above, the last below, both
  /// offsets 0; empty layers while there are no curves.
  BoundaryChoice defaultChoice() const;
  enum class Side { Upper, Lower };
  /// The boundary `choice` picks on `side`: the curve plus its offset, not clipped. A layer
  /// that names no curve falls back to the first (upper) or last (lower) curve. Throws
  /// nd::ValueError "No curves available in curve data" without curves.
  nd::Array boundaryFor(const BoundaryChoice& choice, Side side) const;
  /// Records `choice` and takes both boundaries from it, not clipped: the next rebuild clips
  /// them. Throws like boundaryFor (changing nothing).
  void selectBoundaries(const BoundaryChoice& choice);
  /// The user changed the choice: with a volume and curves, the boundaries follow at once,
  /// clipped into the depth and ordered (upper never below lower), boundariesChanged is
  /// emitted and the rebuild debounce (re)starts; the slab stays until the rebuild. False
  /// without a volume or without curves: only the offsets are kept, for the next volume.
  bool setChoice(const BoundaryChoice& choice);

  // ---- projection and rebuild ----------------------------------------------------------------
  core::ProjectionKind projection() const { return _projection; }
  /// The projection of the display en-face from the next rebuild on.
  void setProjection(core::ProjectionKind kind) { _projection = kind; }
  /// The item text of a projection kind ("Mean", "Maximum", "Minimum", "Thickness").
  static std::string_view projectionName(core::ProjectionKind kind);

  enum class Scope {
    EnfacesOnly,     ///< the en-faces over the slab there is (rows default to the whole depth)
    SlabAndEnfaces,  ///< first a new slab from the current boundaries, then the en-faces
  };
  /// The one place the en-face images are built. For SlabAndEnfaces the boundaries are
  /// clipped and ordered and a new slab object is made from them. Then the display en-face
  /// (projection(), stretched to 0..255) and, when `map` names one, the label en-face of that
  /// map (the maximum over the slab), which is stored as the map's en-face and, when
  /// `recordWrittenBack`, as its en-face last written back. Returns the label en-face (invalid
  /// when no map is named). After a SlabAndEnfaces rebuild no rebuild is due any more (an
  /// EnfacesOnly one leaves a pending debounce running). Throws (changing nothing) without a
  /// volume or for a map the set does not have; emits slabChanged (for SlabAndEnfaces) and
  /// displayEnfaceChanged.
  nd::Array rebuild(const QString& map, Scope scope = Scope::SlabAndEnfaces, bool recordWrittenBack = true);
  /// Whether a rebuild is waiting for the debounce.
  bool rebuildPending() const { return rebuildTimer->isActive(); }

  /// No curves, no boundaries, no slab, no en-face; the debounce stopped. The projection and the
  /// chosen offsets stay.
  void clear();

 Q_SIGNALS:
  void curvesChanged();
  /// setChoice changed the boundaries.
  void boundariesChanged();
  /// The debounce after setChoice ran out: the owner rebuilds now.
  void rebuildDue();
  void slabChanged();
  void displayEnfaceChanged();

 private:
  const ImageVolumes& _images;
  LabelMapSet& _maps;
  core::ProjectionKind _projection = core::ProjectionKind::Mean;
  std::uint64_t _slabSerial = 0;
};

}  // namespace voxmark::session
