#include "zolvix_ext_voxmark/ui/panels/measurement_table_model.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <utility>

namespace voxmark {

namespace {

/// Count of `label` in `counts`, 0 when absent. The lists are short (at most 255 entries) and
/// searched without assuming an order, so a record in any order shows correctly.
std::int64_t count_of(const core::LabelCounts& counts, std::int64_t label) {
  for (const auto& [value, count] : counts)
    if (value == label) return count;
  return 0;
}

/// Fixed notation with two decimals, rounded from the exact binary value of `v` (as printf's
/// "%.2f" does), independent of the locale.
std::string fixed2(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

// ---- LabelMeasurementTableModel ----------------------------------------------------------------

LabelMeasurementTableModel::LabelMeasurementTableModel(QObject* parent)
    : QAbstractTableModel(parent) {}

int LabelMeasurementTableModel::rowCount(const QModelIndex&) const { return 2; }

int LabelMeasurementTableModel::columnCount(const QModelIndex&) const {
  return static_cast<int>(_label_indices.size());
}

QString LabelMeasurementTableModel::formatCount(std::int64_t count, std::int64_t total) {
  if (total > 0) {
    // The share is n / T * 100 in this order, so the last digit matches a division first.
    const double pct = static_cast<double>(count) / static_cast<double>(total) * 100.0;
    return QString::number(count) + QStringLiteral(" (") + QString::fromStdString(fixed2(pct)) +
           QStringLiteral("%)");
  }
  return QString::number(count) + QStringLiteral(" (0.00%)");
}

QVariant LabelMeasurementTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::TextAlignmentRole) return QVariant(int(Qt::AlignCenter));
  if (role != Qt::DisplayRole) return {};
  const int c = index.column();
  if (c < 0 || static_cast<std::size_t>(c) >= _label_indices.size()) return {};
  const std::int64_t label = _label_indices[static_cast<std::size_t>(c)];
  switch (index.row()) {
    case 0:
      return formatCount(count_of(_volume_data, label), _total_volume);
    case 1:
      return formatCount(count_of(_area_data, label), _total_area);
    default:
      return {};
  }
}

QVariant LabelMeasurementTableModel::headerData(int section, Qt::Orientation orientation,
                                                int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) {
    if (section < 0 || static_cast<std::size_t>(section) >= _label_indices.size()) return {};
    return QStringLiteral("Label ") +
           QString::number(_label_indices[static_cast<std::size_t>(section)]);
  }
  if (section == 0) return QStringLiteral("Volume (voxels)");
  if (section == 1) return QStringLiteral("Area (pixels)");
  return {};
}

void LabelMeasurementTableModel::updateMeasurements(const nd::Array& volume_data,
                                                    const nd::Array& area_data) {
  if (!volume_data.valid()) throw nd::ArrayError("updateMeasurements: no label map to count");
  if (!area_data.valid()) throw nd::ArrayError("updateMeasurements: no label en-face to count");
  // Count first: an error leaves the table as it was, inside no half-done model reset.
  applyPrecomputedMeasurements(core::_compute_label_measurements(volume_data, area_data));
}

void LabelMeasurementTableModel::applyPrecomputedMeasurements(core::MeasurementResult measurements) {
  std::vector<std::int64_t> labels = std::move(measurements.label_indices);
  // Both lists must be ascending without repeats: the columns shown now may come from a record
  // that was not, and a repeated label would otherwise keep its extra column.
  const auto ascending = [](const std::vector<std::int64_t>& v) {
    return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
  };
  if (!ascending(labels) || !ascending(_label_indices)) {
    // A record out of order cannot be reached by inserting and removing columns in place.
    beginResetModel();
    _volume_data = std::move(measurements.volume_data);
    _area_data = std::move(measurements.area_data);
    _total_volume = measurements.total_volume;
    _total_area = measurements.total_area;
    _label_indices = std::move(labels);
    endResetModel();
    return;
  }
  // The cells look their label up in the counts, so the new counts serve every column from here
  // on, whichever columns are still to come or go.
  _volume_data = std::move(measurements.volume_data);
  _area_data = std::move(measurements.area_data);
  _total_volume = measurements.total_volume;
  _total_area = measurements.total_area;
  // A label that appears or disappears (the first stroke of a label on a map, an erase of its
  // last voxel) inserts or removes its column alone: the view keeps the other columns, their
  // widths and its layout, where a reset would rebuild the whole table and its headers.
  const auto contains = [](const std::vector<std::int64_t>& sorted, std::int64_t v) {
    return std::binary_search(sorted.begin(), sorted.end(), v);
  };
  for (int end = static_cast<int>(_label_indices.size()); end > 0;) {
    if (contains(labels, _label_indices[static_cast<std::size_t>(end - 1)])) {
      --end;
      continue;
    }
    int first = end - 1;
    while (first > 0 && !contains(labels, _label_indices[static_cast<std::size_t>(first - 1)])) --first;
    beginRemoveColumns({}, first, end - 1);
    _label_indices.erase(_label_indices.begin() + first, _label_indices.begin() + end);
    endRemoveColumns();
    end = first;
  }
  // What is left is in order and part of `labels`: each missing run goes in at its final place.
  for (std::size_t j = 0; j < labels.size();) {
    if (j < _label_indices.size() && _label_indices[j] == labels[j]) {
      ++j;
      continue;
    }
    std::size_t last = j;
    while (last + 1 < labels.size() && !contains(_label_indices, labels[last + 1])) ++last;
    beginInsertColumns({}, static_cast<int>(j), static_cast<int>(last));
    _label_indices.insert(_label_indices.begin() + static_cast<std::ptrdiff_t>(j), labels.begin() + static_cast<std::ptrdiff_t>(j),
                          labels.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    endInsertColumns();
    j = last + 1;
  }
  // Every share changes with the totals: the cells repaint, the columns and headers stay.
  if (!_label_indices.empty())
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void LabelMeasurementTableModel::clear() {
  beginResetModel();
  _volume_data.clear();
  _area_data.clear();
  _total_volume = 0;
  _total_area = 0;
  _label_indices.clear();
  endResetModel();
}

core::MeasurementResult LabelMeasurementTableModel::measurements() const {
  core::MeasurementResult r;
  r.volume_data = _volume_data;
  r.area_data = _area_data;
  r.total_volume = _total_volume;
  r.total_area = _total_area;
  r.label_indices = _label_indices;
  return r;
}

}  // namespace voxmark
