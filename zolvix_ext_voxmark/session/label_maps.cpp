#include "zolvix_ext_voxmark/session/label_maps.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/label_values.h"

namespace voxmark::session {

namespace {

/// A shape as a tuple text, "(3, 8, 6)".
QString shape_tuple_qstring(const nd::Shape& shape) {
  QStringList parts;
  for (auto d : shape) parts << QString::number(static_cast<long long>(d));
  return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral(")");
}

/// A (frames, width) map repeated over `depth` rows, in its own element type.
nd::Array widen_to_depth(const nd::Array& map2d, std::int64_t depth) {
  const std::int64_t frames = map2d.dim(0), width = map2d.dim(1);
  const nd::Array src = map2d.copy();  // contiguous
  nd::Array out = nd::Array::zeros(src.dtype(), {frames, depth, width});
  const std::size_t row = src.nbytes() / static_cast<std::size_t>(std::max<std::int64_t>(frames, 1));
  const auto* s = static_cast<const unsigned char*>(src.raw());
  auto* d = static_cast<unsigned char*>(out.raw());
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t z = 0; z < depth; ++z) std::memcpy(d + (f * depth + z) * row, s + f * row, row);
  return out;
}

/// The array stored under `name`, null when the dictionary is absent or holds no array there.
nd::Array* array_in(std::optional<nd::Dict>& d, const QString& name) {
  if (!d) return nullptr;
  nd::Value* v = d->find(name.toStdString());
  return v && v->is_array() ? &v->as_array() : nullptr;
}
const nd::Array* array_in(const std::optional<nd::Dict>& d, const QString& name) {
  return array_in(const_cast<std::optional<nd::Dict>&>(d), name);
}

std::int64_t depth_of(const nd::Array& map) { return map.ndim() == 3 ? map.dim(1) : 0; }

/// A map with no labels yet. Strokes write it a few rows at a time on the GUI thread: its
/// memory comes in small pages, so the first stroke into a frame faults in the pages it paints
/// instead of clearing a 2 MiB huge page (several milliseconds) in the middle of the stroke.
nd::Array empty_map(const nd::Shape& shape) { return nd::Array::zeros_in_small_pages(nd::DType::u8, shape); }

/// The same for a map that comes from elsewhere: a file reader may leave its zero parts
/// untouched (a compressed map holding few labels), and a first stroke there would clear a
/// huge page just as in a new map.
void paint_in_small_pages(const nd::Value& map) {
  if (map.is_array()) map.as_array().use_small_pages();
}

}  // namespace

// ---- LabelMapSet -------------------------------------------------------------------------------

LabelMapSet::LabelMapSet(QObject* parent) : QObject(parent) {}

QStringList LabelMapSet::names() const {
  QStringList out;
  if (maps)
    for (const std::string& k : maps->keys()) out << QString::fromStdString(k);
  return out;
}

bool LabelMapSet::contains(const QString& name) const { return maps && maps->contains(name.toStdString()); }

nd::Array* LabelMapSet::labels(const QString& name) { return array_in(maps, name); }

const core::EnfaceUndo* LabelMapSet::undo(const QString& name) const {
  const auto it = undos.find(name);
  const core::EnfaceUndo* next = it == undos.end() ? nullptr : it->second.nextUndo();
  return next && !next->empty() ? next : nullptr;
}

std::optional<LabelMap> LabelMapSet::find(const QString& name) const {
  const nd::Array* map = array_in(maps, name);
  if (!map) return std::nullopt;
  LabelMap out;
  out.name = name;
  out.labels = *map;
  if (const nd::Array* e = array_in(enfaces, name)) out.enface = *e;
  if (const nd::Value* s = syncedEnfaces.find(name.toStdString()); s && s->is_array()) out.syncedEnface = s->as_array();
  out.undo = undo(name);
  out.id = identities.identity(name);
  return out;
}

LabelMap LabelMapSet::at(const QString& name) const {
  std::optional<LabelMap> m = find(name);
  if (!m) throw nd::ValueError("volume_mask has no entry '" + name.toStdString() + "'");
  return std::move(*m);
}

void LabelMapSet::setCurrent(const QString& name) {
  if (name == _current) return;
  _current = name;
  Q_EMIT currentMapChanged(_current);
}

void LabelMapSet::clear() {
  maps.reset();
  undos.clear();
  enfaces.reset();
  syncedEnfaces.clear();
  identities.clear();
  notes.clear();
  Q_EMIT mapsChanged();
}

void LabelMapSet::replaceAll(std::optional<nd::Dict> u8maps, const nd::Shape& shape, const QString& newNotes) {
  nd::Dict enfaceEntries;
  if (u8maps) {
    for (const auto& [name, value] : *u8maps) {
      paint_in_small_pages(value);
      enfaceEntries.set(name, nd::Value());
    }
    maps = std::move(u8maps);
    notes = newNotes;
  } else {
    maps = nd::Dict{{"Default", empty_map(shape)}};
    enfaceEntries.set("Default", nd::Value());
    notes.clear();
  }
  undos.clear();
  enfaces = std::move(enfaceEntries);
  syncedEnfaces.clear();
  identities.clear();
  for (const QString& name : names()) identities.assign(name);
  Q_EMIT mapsChanged();
}

bool LabelMapSet::addEmpty(const QString& name, const nd::Shape& volumeShape) {
  const std::string key = name.toStdString();
  if (maps && maps->contains(key)) return false;
  const nd::Array map = empty_map(volumeShape);
  const nd::Array enface = nd::Array::zeros(nd::DType::u8, {volumeShape[0], volumeShape[2]});
  if (!maps) maps = nd::Dict{};
  maps->set(key, nd::Value(map));
  if (!enfaces) enfaces = nd::Dict{};
  enfaces->set(key, nd::Value(enface));
  undos.erase(name);
  identities.assign(name);
  setSyncedEnface(name, enface);
  Q_EMIT edited();
  Q_EMIT mapsChanged();
  return true;
}

void LabelMapSet::remove(const QString& name) {
  const std::string key = name.toStdString();
  if (maps) maps->erase(key);
  undos.erase(name);
  if (enfaces) enfaces->erase(key);
  syncedEnfaces.erase(key);
  identities.remove(name);
  Q_EMIT edited();
  Q_EMIT mapsChanged();
}

QString LabelMapSet::uniqueName(const QString& base, const QStringList& taken) {
  QString candidate = base;
  for (int counter = 1; taken.contains(candidate); ++counter) candidate = base + QStringLiteral("_") + QString::number(counter);
  return candidate;
}

QStringList LabelMapSet::merge(const nd::Dict& u8maps, const QString& newNotes) {
  if (!maps) maps = nd::Dict{};
  QStringList taken = names(), added;
  for (const auto& [key, value] : u8maps) {
    const QString name = uniqueName(QString::fromStdString(key), taken);
    paint_in_small_pages(value);
    maps->set(name.toStdString(), value);
    identities.assign(name);
    taken << name;
    added << name;
  }
  Q_EMIT edited();
  // An en-face undo (or redo) of any map right after an import leaves it as it is at the import.
  undos.clear();
  if (!enfaces) enfaces = nd::Dict{};
  for (const QString& name : added) enfaces->set(name.toStdString(), nd::Value());
  if (!newNotes.isEmpty()) notes = newNotes;
  if (!added.isEmpty()) Q_EMIT mapsChanged();
  return added;
}

QString LabelMapSet::addFromArray(const QString& base, const nd::Array& u8map) {
  nd::Dict one;
  one.set(base.toStdString(), nd::Value(u8map));
  return merge(one).front();
}

void LabelMapSet::setNotes(const QString& text) {
  notes = text;
  Q_EMIT edited();
}

LabelMapImport LabelMapSet::checkImport(nd::Dict maps, const nd::Shape& volumeShape) {
  LabelMapImport out;
  const QString volumeText = shape_tuple_qstring(volumeShape);
  for (auto&& [name, value] : maps) {
    if (!value.is_array() || !value.as_array().valid()) {
      out.refusal = QStringLiteral("Label map '") + QString::fromStdString(name) + QStringLiteral("' holds no image.");
      return out;
    }
    const nd::Array& m = value.as_array();
    if (m.ndim() == 1) {
      out.refusal = QStringLiteral("Label map data appears to be 1D. Please load a valid 3D label map.");
      return out;
    }
    const bool widen = m.ndim() == 2 && m.dim(0) == volumeShape[0] && m.dim(1) == volumeShape[2];
    if (!widen && (m.ndim() != 3 || m.shape() != volumeShape)) {
      out.refusal = QStringLiteral("Label map shape ") + shape_tuple_qstring(m.shape()) +
                    QStringLiteral(" does not match image shape ") + volumeText + QStringLiteral(".");
      return out;
    }
    // Edits reach only 8-bit maps: a map of another element type is converted here, exactly.
    // A value that cannot be a label (a fraction, NaN, infinity, below 0 or above 255) refuses
    // the whole set, whatever road the map came by; the number of labels never does.
    core::LabelMapConversion converted = core::convert_label_map(m, name);
    if (!converted.ok()) {
      out.refusal = QString::fromStdString(converted.error);
      out.notALabelMap = true;
      return out;
    }
    if (widen) {
      const QString mapText = shape_tuple_qstring(m.shape());
      value = nd::Value(widen_to_depth(converted.map, volumeShape[1]));
      out.infos << QStringLiteral("Label map shape ") + mapText +
                       QStringLiteral(" is 2D. It has been expanded to 3D with shape ") + volumeText +
                       QStringLiteral(" by tiling along the first axis.");
      out.infoLogs << QStringLiteral("Label map shape ") + mapText + QStringLiteral(" is 2D. Expanded to 3D with shape ") +
                          volumeText + QStringLiteral(" by tiling along the first axis.");
      continue;
    }
    value = nd::Value(std::move(converted.map));
  }
  out.maps = std::move(maps);
  return out;
}

nd::Array LabelMapSet::projectEnface(const nd::Array& map, std::int64_t top, std::int64_t bottom,
                                     const core::SlabMask* mask, bool useMask) {
  const std::vector<bool> untouched = map.ndim() == 3 ? map.untouched_subs() : std::vector<bool>{};
  std::vector<std::int64_t> touched;
  for (std::size_t f = 0; f < untouched.size(); ++f)
    if (!untouched[f]) touched.push_back(std::int64_t(f));
  if (untouched.empty() || touched.size() == untouched.size())
    return core::_generateEnfaceImage(map, top, bottom, mask, "Maximum", false, useMask);
  // The rows of the touched frames only (none at all checks the slab as a whole projection does).
  nd::Array enface = nd::Array::zeros(nd::DType::u8, {map.dim(0), map.dim(2)});
  core::update_enface_max_projection_frames(enface, map, touched, top, bottom, mask, useMask);
  return enface;
}

std::optional<MapIdentity> LabelMapSet::identity(const QString& name) {
  nd::Array* map = name.isEmpty() ? nullptr : labels(name);
  if (!map || !map->valid()) {
    identities.remove(name);
    return std::nullopt;
  }
  if (!identities.contains(name)) identities.assign(name);
  return identities.identity(name);
}

void LabelMapSet::setSyncedEnface(const QString& name, const nd::Array& enface) {
  if (!enface.valid()) {
    syncedEnfaces.erase(name.toStdString());
    return;
  }
  // Into the entry's own buffer when nobody else holds it (a write-back worker may be reading
  // it): a fresh copy would pay a page fault for each of its pages.
  if (nd::Value* v = syncedEnfaces.find(name.toStdString()); v && v->is_array() && v->as_array().valid()) {
    v->as_array().assign_copy(enface);
    return;
  }
  syncedEnfaces.set(name.toStdString(), enface.copy());
}

nd::Array LabelMapSet::ensureEnface(const QString& name, const EnfaceSlab& slab) {
  // Every map gets an entry (possibly holding nothing) when it is loaded or created. A map
  // without one means the set is out of step; the caller reports it instead of inventing an
  // entry.
  nd::Array* map = labels(name);
  if (!map) throw nd::ValueError("volume_mask has no entry '" + name.toStdString() + "'");
  if (!enfaces) throw nd::ValueError("enface_image_mask holds nothing");
  nd::Value* found = enfaces->find(name.toStdString());
  if (!found) throw nd::ValueError("enface_image_mask has no entry '" + name.toStdString() + "'");
  nd::Value& entry = *found;
  if (!entry.is_array() || !entry.as_array().valid())
    entry = nd::Value(projectEnface(*map, slab.top.value_or(0), slab.bottom.value_or(depth_of(*map)), slab.mask,
                                    slab.useMask));
  return entry.as_array();
}

FramesEdit LabelMapSet::framesEdited(const QString& name, const nd::Array& source,
                                     std::optional<std::vector<std::int64_t>> frames, const EnfaceSlab& slab) {
  if (!source.valid() || source.ndim() != 3) throw nd::ArrayError("label volume must be 3-D");
  nd::Array* map = labels(name);
  if (!map) throw nd::ValueError("volume_mask has no entry '" + name.toStdString() + "'");
  if (map->shape() != source.shape()) throw nd::ArrayError("label volume and label map differ in shape");
  if (map->dtype() != source.dtype()) throw nd::ArrayError("label volume and label map differ in type");
  if (!frames) {
    frames.emplace(std::size_t(source.dim(0)));
    std::iota(frames->begin(), frames->end(), std::int64_t(0));
  }
  for (std::int64_t f : *frames)
    if (f < 0 || f >= source.dim(0)) throw nd::ArrayError("frame index out of range");

  FramesEdit out;
  // The identity before the edit (the edit then advances the version).
  out.identityBefore = identity(name);
  const std::int64_t frameBytes = std::int64_t(source.nbytes()) / std::max<std::int64_t>(1, source.dim(0));
  const auto* src = static_cast<const unsigned char*>(source.raw());
  auto* dst = static_cast<unsigned char*>(map->raw());
  if (src != dst)
    for (std::int64_t f : *frames) std::copy_n(src + f * frameBytes, frameBytes, dst + f * frameBytes);
  identities.touch(name);
  Q_EMIT edited();

  if (!enfaces) enfaces = nd::Dict{};
  nd::Value& entry = (*enfaces)[name.toStdString()];
  const std::int64_t top = slab.top.value_or(0), bottom = slab.bottom.value_or(source.dim(1));
  if (!entry.is_array() || !entry.as_array().valid()) {
    // No label en-face yet: it is projected from the whole map (the edit included), not only
    // from the edited frames.
    entry = nd::Value(projectEnface(*map, top, bottom, slab.mask, slab.useMask));
  } else {
    core::update_enface_max_projection_frames(entry.as_array(), *map, *frames, top, bottom, slab.mask, slab.useMask);
  }
  nd::Array& enface = entry.as_array();
  out.enface = enface;
  out.frames = std::move(*frames);
  return out;
}

// ---- LabelCatalogue ----------------------------------------------------------------------------

LabelCatalogue::LabelCatalogue(QObject* parent) : QObject(parent) {}

const core::LabelList& LabelCatalogue::list() {
  if (!entries) entries = core::_default_label_list();
  return *entries;
}

nd::Array LabelCatalogue::colorTable() { return core::label_color_table(list()); }

LabelCatalogue::AddResult LabelCatalogue::append(core::LabelEntry entry) {
  const core::LabelList& current = list();
  for (const core::LabelEntry& e : current)
    if (e.label == entry.label) return AddResult::Duplicate;
  // An 8-bit label map cannot hold a value above 255: such a label could never be painted.
  if (!core::can_append_label(current)) return AddResult::Full;
  entries->push_back(std::move(entry));
  Q_EMIT edited();
  return AddResult::Added;
}

void LabelCatalogue::set(core::LabelList list) {
  entries = std::move(list);
  Q_EMIT edited();
}

}  // namespace voxmark::session
