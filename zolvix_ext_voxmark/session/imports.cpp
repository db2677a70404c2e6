// Arrays that enter the session from elsewhere than a volume-set entry: the OCTA volume (from a
// companion, an overlay file, a dropped file or the workspace), the volumes and label maps
// taken from the host workspace, and the label maps of a file the user loads or drops. Each
// operation checks what it is given before it changes anything; what the user is to be told
// comes back to the caller.
#include <QScopedValueRollback>

#include <stdexcept>
#include <string>
#include <tuple>

#include "zolvix_ext_voxmark/core/curves.h"
#include "zolvix_ext_voxmark/session/session.h"

#include <QScopedValueRollback>

namespace voxmark::session {

namespace {

/// A 2-D array as one frame; with `dropChannels` a 4-D array with 1, 3 or 4 channels as its
/// first channel (in its own element type). Any other array is returned as it is.
nd::Array as_three_axes(const nd::Array& a, bool dropChannels) {
  if (a.ndim() == 2) return a.reshape({1, a.dim(0), a.dim(1)});
  if (dropChannels && a.ndim() == 4 && (a.dim(3) == 1 || a.dim(3) == 3 || a.dim(3) == 4)) {
    const nd::Array c = a.copy();
    const std::int64_t n = c.dim(0) * c.dim(1) * c.dim(2), ch = c.dim(3);
    const nd::Array f = c.astype(nd::DType::f64);
    nd::Array out = nd::Array::zeros(nd::DType::f64, {c.dim(0), c.dim(1), c.dim(2)});
    const auto* src = f.data<double>();
    auto* dst = out.data<double>();
    for (std::int64_t i = 0; i < n; ++i) dst[i] = src[i * ch];
    return out.astype(a.dtype());
  }
  return a;
}

bool same_frames(const nd::Array& a, const nd::Array& volume) {
  return a.ndim() == 3 && volume.ndim() >= 3 && a.dim(0) == volume.dim(0) && a.dim(1) == volume.dim(1) &&
         a.dim(2) == volume.dim(2);
}

/// The first three axis lengths of a volume: the shape its label maps have.
nd::Shape volume_frames(const nd::Array& volume) { return {volume.dim(0), volume.dim(1), volume.dim(2)}; }

using Kind = Session::ImportRefusal::Kind;

}  // namespace

// ---- OCTA volume ---------------------------------------------------------------------------------

Session::OctaResult Session::setOcta(const nd::Array& data, const std::optional<QStringList>& sources) {
  // A single en-face image is an OCTA volume of one frame (shown on every frame). Any other
  // shape than (frames, depth, width) could not be shown, and once kept it would break every
  // later refresh of the OCTA view and of the volume summary: it is refused, and the OCTA
  // volume held before stays.
  const nd::Array octa = data.valid() && data.ndim() == 2 ? data.reshape({1, data.dim(0), data.dim(1)}) : data;
  OctaResult result;
  if (!octa.valid() || octa.ndim() != 3 || octa.size() == 0) {
    result.shape = shapeText(octa);
    return result;
  }
  const auto [lo, hi] = nd::min_max(octa);
  _images.octa = octa;
  _images.octaRange = std::vector<double>{lo, hi};
  if (sources) _volumes.octa = *sources;
  result.outcome = octaFitsVolume() ? OctaOutcome::Applied : OctaOutcome::DoesNotFit;
  Q_EMIT octaChanged();
  return result;
}

void Session::clearOcta() {
  _images.octa = nd::Array();
  Q_EMIT octaChanged();
}

bool Session::octaFitsVolume() const {
  if (!_images.volume.valid() || !_images.octa.valid()) return true;
  return same_frames(_images.octa, _images.volume);
}

// ---- workspace values ----------------------------------------------------------------------------

QString Session::workspacePath(const QString& name) {
  return QStringLiteral("<workspace:") + name + QLatin1Char('>');
}

QString Session::shapeText(const nd::Array& a) {
  return a.valid() ? QString::fromStdString(nd::shape_str(a.shape())) : QStringLiteral("()");
}

Session::WorkspaceArray Session::workspaceVolume(const nd::Value& value) {
  if (!value.is_array()) throw std::runtime_error("the workspace value is not an array");
  WorkspaceArray result;
  result.frames = as_three_axes(value.as_array(), true);
  if (result.frames.ndim() != 3)
    result.refusal =
        ImportRefusal{Kind::Shape, QStringLiteral("Array must be 3D, got shape ") + shapeText(result.frames) + QLatin1Char('.')};
  return result;
}

Session::WorkspaceArray Session::workspaceOcta(const QString& name, const nd::Value& value) {
  nd::Value inner = value;
  if (inner.is_dict() && inner.as_dict().contains("octa")) {
    const nd::Value octa = inner.as_dict().at("octa");
    inner = octa;
  }
  WorkspaceArray result;
  if (!inner.is_array()) {
    result.refusal =
        ImportRefusal{Kind::NotAnArray, QStringLiteral("Variable '") + name + QStringLiteral("' is not a nd array.")};
    return result;
  }
  result.frames = as_three_axes(inner.as_array(), true);
  if (result.frames.ndim() != 3)
    result.refusal = ImportRefusal{Kind::Shape, QStringLiteral("OCTA array must be 3D, got shape ") +
                                                    shapeText(result.frames) + QLatin1Char('.')};
  return result;
}

void Session::importVolume(const QString& pseudoPath, const nd::Array& volume) {
  // Everything that can fail is done before the session is touched.
  if (!volume.valid() || volume.ndim() != 3)
    throw std::invalid_argument("the volume has the shape " + shapeText(volume).toStdString() +
                                ", three axes are needed");
  if (volume.size() == 0) throw std::invalid_argument("the volume holds no voxels");
  const nd::Array f32 = volume.astype(nd::DType::f32);
  const auto [lo, hi] = nd::min_max(f32);
  const nd::Shape shape{f32.dim(0), f32.dim(1), f32.dim(2)};
  nd::Dict curves = core::load_curve_data_for_volume(nd::Value(), shape, nullptr);

  {
    const QScopedValueRollback inPlace(_puttingVolumeInPlace, true);
    resetForVolume();  // no OCTA volume either
    _volumes.volumes = QStringList{pseudoPath};
    _volumes.labelMaps = QStringList{QString()};
    _volumes.curves = QStringList{QString()};
    _volumes.octa = QStringList{};
    _volumes.current = 0;
    _volumes.savedMaps.clear();
    _images.volume = f32;
    _images.range = std::vector<double>{lo, hi};
    _maps.replaceAll(std::nullopt, shape, QString());
    _boundary.curves = std::move(curves);
    // Boundary offsets the user entered before still apply to the new volume. The empty
    // "Default" map's label en-face is not recorded as written back: the first en-face
    // write-back then compares against nothing and rewrites the slab columns from the en-face,
    // which for a map that is still all zero gives the same result as a diff.
    settleNewVolume(/*resetOffsets=*/false, /*recordWrittenBack=*/false);
  }
  Q_EMIT volumeChanged();
}

Session::LabelImport Session::importLabelMap(const QString& name, const nd::Value& value) {
  LabelImport result;
  const nd::Array& volume = _images.volume;
  if (!volume.valid() || !_maps.maps) {
    result.refusal = ImportRefusal{Kind::NoVolume, QStringLiteral("No volume data loaded. Please load volume first.")};
    return result;
  }
  if (!value.is_array()) throw std::runtime_error("the workspace value is not an array");
  const nd::Array label3d = as_three_axes(value.as_array(), false);
  if (label3d.ndim() != 3) {
    result.refusal =
        ImportRefusal{Kind::Shape, QStringLiteral("Label must be 3D, got ") + shapeText(label3d) + QLatin1Char('.')};
    return result;
  }
  if (!same_frames(label3d, volume)) {
    result.refusal = ImportRefusal{
        Kind::Mismatch, QStringLiteral("Label shape ") + shapeText(label3d) + QStringLiteral(" doesn't match volume (") +
                            QString::number(volume.dim(0)) + QStringLiteral(", ") + QString::number(volume.dim(1)) +
                            QStringLiteral(", ") + QString::number(volume.dim(2)) + QStringLiteral(").")};
    return result;
  }
  // The rule of every label map: values that cannot be labels are refused, however the array
  // was classified; other element types are converted to 8 bit.
  const LabelMapImport checked = LabelMapSet::checkImport(nd::Dict{{name.toStdString(), nd::Value(label3d)}},
                                                          volume_frames(volume));
  if (!checked.ok()) {
    result.refusal = ImportRefusal{checked.notALabelMap ? Kind::Values : Kind::Mismatch, checked.refusal};
    return result;
  }
  nd::Array map = checked.maps.begin()->second.as_array();
  // The map never shares the workspace variable's buffer.
  if (map.shares_buffer(label3d)) map = map.copy();
  // An en-face edit still waiting (or being applied) lands before the import forgets the undo
  // steps: its own step must not survive the import.
  _writeBack.flush();
  // Appended under a unique name; every map's en-face undo and redo are forgotten, so an en-face undo of
  // any map right after the import leaves it as it is at the import.
  result.name = _maps.addFromArray(name, map);
  setCurrentMap(result.name);
  return result;
}

// ---- label-map files -----------------------------------------------------------------------------

Session::MapFileImport Session::addLabelMapFile(const QString& path, LabelMapsRead read) {
  MapFileImport result;
  if (!_images.volume.valid() || !_maps.maps) {
    result.refusal = MapRefusal{path, QStringLiteral("No volume data loaded. Please load a volume data first.")};
    return result;
  }
  if (!read.maps || read.maps->empty()) return result;
  // The rule of every label map; a refused map stops the whole file, and nothing changes.
  LabelMapImport checked = LabelMapSet::checkImport(std::move(*read.maps), volume_frames(_images.volume));
  result.infos = std::move(checked.infos);
  result.infoLogs = std::move(checked.infoLogs);
  if (!checked.ok()) {
    result.refusal = MapRefusal{path, checked.refusal, checked.notALabelMap};
    return result;
  }
  // As an import of one map: a waiting en-face edit lands before the undo steps are forgotten.
  _writeBack.flush();
  result.added = _maps.merge(checked.maps, read.notes);
  if (!result.added.isEmpty()) setCurrentMap(result.added.front());
  return result;
}

}  // namespace voxmark::session
