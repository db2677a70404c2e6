#pragma once
// The table model of the toolbox's measurement table.
//
// LabelMeasurementTableModel shows one MeasurementResult: row 0 the voxel counts of the current
// label map, row 1 the pixel counts of its label en-face, one column per label value that occurs
// in either. A refresh changes the cells in place and inserts or removes only the columns of the
// labels that appeared or went, so a view keeps its layout; only clear() resets the model.

#include <QAbstractTableModel>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <vector>

#include "nd/array.h"
#include "zolvix_ext_voxmark/core/measurements.h"

namespace voxmark {

class LabelMeasurementTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit LabelMeasurementTableModel(QObject* parent = nullptr);

  /// Always 2 (volume row, area row), whatever the parent index and whether there are labels.
  int rowCount(const QModelIndex& parent = {}) const override;
  /// One column per entry of the label indices.
  int columnCount(const QModelIndex& parent = {}) const override;
  /// Display role: "n (p.pp%)" with p the share of the row's total; text-alignment role:
  /// centred for every valid index; anything else (and an invalid index) gives nothing.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  /// Display role only: "Label <value>" across, "Volume (voxels)" / "Area (pixels)" down.
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  /// Counts the label map `volume_data` and its label en-face `area_data` on the calling thread
  /// and shows the result. A null or non-integer array throws (nd::ArrayError) before anything
  /// changes, so the table keeps its content and the caller decides what to show.
  void updateMeasurements(const nd::Array& volume_data, const nd::Array& area_data);
  /// Shows a finished result; the model takes the record over as it is.
  void applyPrecomputedMeasurements(core::MeasurementResult measurements);
  /// Shows nothing: two rows, no columns.
  void clear();

  /// What the model shows now (the five entries of one result).
  core::MeasurementResult measurements() const;

  /// The text of one cell: `count`, " (", count / total * 100 with two decimals, "%)"; with a
  /// total of 0 or below, `count` followed by " (0.00%)".
  static QString formatCount(std::int64_t count, std::int64_t total);

 private:
  core::LabelCounts _volume_data;
  core::LabelCounts _area_data;
  std::int64_t _total_volume = 0;
  std::int64_t _total_area = 0;
  std::vector<std::int64_t> _label_indices;
};

}  // namespace voxmark
