#pragma once
// Which labeling canvas a mouse-position, tool-size or tool-angle notification comes from.
// Its text form is the tag the notifications carry: "octa" (OCTA volume panel), "v" (image
// volume panel) and "i" (en-face panel); any other text names no canvas.

#include <QString>

namespace voxmark {

class PlotSource {
 public:
  enum Kind { None, Octa, Volume, Enface };

  constexpr PlotSource(Kind kind = None) : kind_(kind) {}  // NOLINT: a kind is a source
  PlotSource(const QString& tag)                           // NOLINT: a tag is a source
      : kind_(tag == QLatin1String("octa") ? Octa
              : tag == QLatin1String("v")  ? Volume
              : tag == QLatin1String("i")  ? Enface
                                           : None) {}
  PlotSource(const char* tag) : PlotSource(QString::fromUtf8(tag)) {}  // NOLINT

  constexpr Kind kind() const { return kind_; }
  /// One of the two B-scan panels (OCTA or image volume).
  constexpr bool isVolumePanel() const { return kind_ == Octa || kind_ == Volume; }
  QString tag() const {
    switch (kind_) {
      case Octa: return QStringLiteral("octa");
      case Volume: return QStringLiteral("v");
      case Enface: return QStringLiteral("i");
      case None: break;
    }
    return {};
  }
  friend constexpr bool operator==(PlotSource a, PlotSource b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

}  // namespace voxmark
