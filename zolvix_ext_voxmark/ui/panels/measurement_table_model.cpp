#include "zolvix_ext_voxmark/ui/panels/measurement_table_model.h"

#include <charconv>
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
  if (!_label_indices.empty() && measurements.label_indices == _label_indices) {
    // The same labels (the usual refresh after a stroke): the cells change, the columns and
    // headers stay, so the view repaints the cells without laying the table out again.
    _volume_data = std::move(measurements.volume_data);
    _area_data = std::move(measurements.area_data);
    _total_volume = measurements.total_volume;
    _total_area = measurements.total_area;
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    return;
  }
  beginResetModel();
  _volume_data = std::move(measurements.volume_data);
  _area_data = std::move(measurements.area_data);
  _total_volume = measurements.total_volume;
  _total_area = measurements.total_area;
  _label_indices = std::move(measurements.label_indices);
  endResetModel();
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
