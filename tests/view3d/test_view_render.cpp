// The 3D label view drawing for real (Xvfb, Mesa): label colours, per-label colour and
// opacity, lighting modes, camera reset, mouse rotation and re-parenting into a dock.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <span>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <vtkCamera.h>
#include <vtkImageData.h>
#include <vtkLightCollection.h>
#include <vtkOpenGLGPUVolumeRayCastMapper.h>
#include <vtkPointData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolumeInputHelper.h>
#include <vtkVolumeTexture.h>

#include <vtkObjectFactory.h>
#include <vtkOutputWindow.h>
#include <vtkTextureObject.h>
#include <vtk_glew.h>

#include "resident.h"
#include "view3d_fixtures.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "wait_for.h"

using namespace view3d_test;
using voxmark::VoxelSceneView;

namespace {

const std::pair<float, float> kFullSampling{voxmark::FULL_SAMPLE_DISTANCE, voxmark::FULL_IMAGE_SAMPLE_DISTANCE};

struct RenderFixture : ::testing::Test {
  QWidget host;
  VoxelSceneView* view = nullptr;

  void SetUp() override {
    ASSERT_TRUE(voxmark::module_flags().VTK_AVAILABLE) << "needs an X display (run under xvfb-run)";
    // On X11 VTK draws offscreen and the view shows the picture (see AnOpenGLWidgetViewDraws...
    // for the other kind).
    ASSERT_EQ(voxmark::module_backend(), voxmark::VtkBackend::OffscreenImage);
    auto* lay = new QVBoxLayout(&host);
    lay->setContentsMargins(0, 0, 0, 0);
    view = new VoxelSceneView(&host);
    lay->addWidget(view);
    host.resize(420, 340);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  }
  /// What the view shows, with the camera orientation widget's corner painted over in the
  /// background colour: its coloured axes are no labels.
  QImage picture() {
    QCoreApplication::processEvents();
    QImage img = view->gl_view->grabImage();
    if (vtkRenderer* corner = view->cam_orient ? view->cam_orient->GetDefaultRenderer() : nullptr) {
      double vp[4];
      corner->GetViewport(vp);
      const int x0 = int(vp[0] * img.width()), x1 = int(vp[2] * img.width() + 0.5);
      const int y0 = int((1.0 - vp[3]) * img.height()), y1 = int((1.0 - vp[1]) * img.height() + 0.5);
      const double* bg = view->vtk_render->GetBackground();
      const QRgb fill = qRgb(int(bg[0] * 255 + 0.5), int(bg[1] * 255 + 0.5), int(bg[2] * 255 + 0.5));
      for (int y = std::max(0, y0); y < std::min(img.height(), y1); ++y)
        for (int x = std::max(0, x0); x < std::min(img.width(), x1); ++x) img.setPixel(x, y, fill);
    }
    return img;
  }
  QRgb centre(const QImage& img) { return img.pixel(img.width() / 2, img.height() / 2); }
  /// True for a pixel of the camera orientation widget's corner (see picture()).
  bool in_orientation_corner(const QImage& img, int x, int y) {
    vtkRenderer* corner = view->cam_orient ? view->cam_orient->GetDefaultRenderer() : nullptr;
    if (!corner) return false;
    double vp[4];
    corner->GetViewport(vp);
    return x >= int(vp[0] * img.width()) && x < int(vp[2] * img.width() + 0.5) &&
           y >= int((1.0 - vp[3]) * img.height()) && y < int((1.0 - vp[1]) * img.height() + 0.5);
  }
  /// Shows the two-label volume, settled at full quality (a new volume is drawn quickly first).
  void show_two_labels() {
    view->set_label_colormap(colour_table());
    view->set_label_volume(two_label_volume(), true);
    view->timer_full_quality->stop();
    view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  }
  void drag(QPoint from, QPoint delta) {
    QWidget* w = view->gl_view->widget();
    auto send = [w](QEvent::Type t, QPointF p, Qt::MouseButton b, Qt::MouseButtons bs) {
      QMouseEvent ev(t, p, w->mapToGlobal(p), b, bs, Qt::NoModifier);
      QCoreApplication::sendEvent(w, &ev);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    for (int i = 1; i <= 8; ++i)
      send(QEvent::MouseMove, QPointF(from) + QPointF(delta) * (i / 8.0), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, from + delta, Qt::LeftButton, Qt::NoButton);
    // The interactor has the events, and the GUI thread hears that the movement ended.
    view->scene();
    QCoreApplication::processEvents();
  }
};

}  // namespace

TEST_F(RenderFixture, StartsInStudioWithAnEmptyScene) {
  EXPECT_EQ(view->combo_3d_mode->currentText(), "Studio");
  // The lights are set up on the render thread: read them once its queued work is done.
  view->scene();
  EXPECT_EQ(view->vtk_render->GetLights()->GetNumberOfItems(), 4);
  const double* bg = view->vtk_render->GetBackground();
  EXPECT_DOUBLE_EQ(bg[0], 0.17);
  EXPECT_NE(view->cam_orient, nullptr);
  const QImage img = picture();
  EXPECT_TRUE(is_background(centre(img)));
  const Counts c = count_label_pixels(img);
  EXPECT_EQ(c.red + c.green, 0);
}

TEST_F(RenderFixture, TwoLabelsShowTheirColoursAndEmptySpaceShowsTheBackground) {
  show_two_labels();
  const QImage img = picture();
  img.save("view3d_two_labels.png");
  const Counts c = count_label_pixels(img);
  EXPECT_GT(c.red, 2000);
  EXPECT_GT(c.green, 2000);
  EXPECT_EQ(c.blue, 0);
  // The middle third of the columns is label 0: fully transparent down to the background.
  EXPECT_TRUE(is_background(centre(img))) << std::hex << centre(img);
  EXPECT_TRUE(is_background(img.pixel(3, img.height() - 4)));  // outside the volume
}

TEST_F(RenderFixture, ColourTableChangesRecolourTheShownVolume) {
  show_two_labels();
  vtkVolume* actor = view->scene().volume_actor();
  nd::Array t = colour_table();
  auto* p = t.data<std::int64_t>();
  p[2 * 3 + 0] = 30, p[2 * 3 + 1] = 30, p[2 * 3 + 2] = 230;  // label 2 now blue
  view->set_label_colormap(t);
  EXPECT_EQ(view->scene().volume_actor(), actor);  // recoloured, not rebuilt
  const Counts c = count_label_pixels(picture());
  EXPECT_GT(c.red, 2000);
  EXPECT_EQ(c.green, 0);
  EXPECT_GT(c.blue, 2000);

  // An edit of the same shape appears after the in-place update: label 1 erased everywhere.
  nd::Array v = two_label_volume();
  for (auto& x : v.values<std::uint8_t>())
    if (x == 1) x = 0;
  view->set_label_volume(v);
  EXPECT_EQ(view->scene().volume_actor(), actor);
  const Counts e = count_label_pixels(picture());
  EXPECT_EQ(e.red, 0);
  EXPECT_GT(e.blue, 2000);

  view->clear();
  const Counts z = count_label_pixels(picture());
  EXPECT_EQ(z.red + z.green + z.blue, 0);
}

TEST_F(RenderFixture, LightingModesChangeTheShading) {
  show_two_labels();
  // Flat ("Ambient"): label pixels carry the table colour itself.
  view->combo_3d_mode->setCurrentText("Ambient");
  EXPECT_EQ(view->scene().light_mode(), "Ambient");
  const QImage flat = picture();
  int exact = 0;
  for (int y = 0; y < flat.height(); ++y)
    for (int x = 0; x < flat.width(); ++x) {
      const QRgb px = flat.pixel(x, y);
      exact += std::abs(qRed(px) - 230) <= 3 && std::abs(qGreen(px) - 30) <= 3 && std::abs(qBlue(px) - 30) <= 3;
    }
  EXPECT_GT(exact, 2000);
  QImage previous = flat;
  const std::pair<const char*, int> modes[] = {{"Headlight", 1}, {"Three Lights", 3}, {"Studio", 4}};
  for (const auto& [mode, lights] : modes) {
    SCOPED_TRACE(mode);
    view->combo_3d_mode->setCurrentText(mode);
    EXPECT_EQ(view->scene().vtk_render()->GetLights()->GetNumberOfItems(), lights);
    const QImage img = picture();
    const Counts c = count_label_pixels(img);
    EXPECT_GT(c.red, 2000);
    EXPECT_GT(c.green, 2000);
    EXPECT_GT(differing_pixels(img, previous), 500);  // each rig lights the volume its own way
    previous = img;
  }
}

// A stroke painted on one B-scan is one voxel thick: seen face on, its samples have no
// gradient across it. It must show its label's colour under every lighting mode and mapper,
// like the face of a thicker label does.
TEST_F(RenderFixture, PaintedBlocksShowTheirOwnColourInEveryLightingModeAndMapper) {
  constexpr std::int64_t kFrames = 20, kRows = 30, kCols = 40;  // spacing (1, 1, 2)
  struct Block {
    const char* name;
    std::uint8_t label;
    std::int64_t f0, f1, r0, r1, c0, c1;  // inclusive
    int channel;                          // 0 red, 1 green
  };
  const Block blocks[] = {{"one frame thick, label 1", 1, 15, 15, 3, 12, 4, 16, 0},
                          {"eight frames thick, label 2", 2, 8, 15, 16, 27, 20, 36, 1}};
  nd::Array v(nd::DType::u8, {kFrames, kRows, kCols});
  auto vw = v.view<std::uint8_t, 3>();
  for (const Block& b : blocks)
    for (std::int64_t f = b.f0; f <= b.f1; ++f)
      for (std::int64_t r = b.r0; r <= b.r1; ++r)
        for (std::int64_t c = b.c0; c <= b.c1; ++c) vw(f, r, c) = b.label;

  // The mean colour of a 5 x 5 patch around the block's front face centre on screen.
  auto sample = [this](const QImage& img, const Block& b) {
    vtkRenderer* ren = view->vtk_render;
    const double sz = double(kCols) / double(kFrames);
    ren->SetWorldPoint((b.c0 + b.c1) * 0.5, (b.r0 + b.r1) * 0.5, b.f1 * sz, 1.0);
    ren->WorldToDisplay();
    const double* d = ren->GetDisplayPoint();
    const int x = int(d[0] + 0.5), y = img.height() - 1 - int(d[1] + 0.5);
    std::array<int, 3> sum{};
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        const QRgb px = img.pixel(x + dx, y + dy);
        sum[0] += qRed(px), sum[1] += qGreen(px), sum[2] += qBlue(px);
      }
    for (int& c : sum) c /= 25;
    return sum;
  };

  view->set_label_colormap(colour_table());
  const std::pair<const char*, std::optional<voxmark::VoxelScene::MapperKind>> mappers[] = {
      {"default (GPU)", std::nullopt},
      {"smart", voxmark::VoxelScene::MapperKind::Smart},
      {"fixed point", voxmark::VoxelScene::MapperKind::FixedPoint}};
  for (const auto& [mapper_name, kind] : mappers) {
    SCOPED_TRACE(mapper_name);
    view->scene().set_mapper_override(kind);
    view->clear();
    view->set_label_volume(v, true);
    for (const char* mode : {"Headlight", "Three Lights", "Ambient", "Studio"}) {
      SCOPED_TRACE(mode);
      view->combo_3d_mode->setCurrentText(mode);
      const QImage img = picture().convertToFormat(QImage::Format_RGB32);
      for (const Block& b : blocks) {
        SCOPED_TRACE(b.name);
        const std::array<int, 3> rgb = sample(img, b);
        const int own = rgb[b.channel];
        EXPECT_GE(own, 100) << rgb[0] << "," << rgb[1] << "," << rgb[2];
        for (int k = 0; k < 3; ++k)
          if (k != b.channel) {
            EXPECT_GT(own, 1.6 * rgb[k]) << rgb[0] << "," << rgb[1] << "," << rgb[2];
          }
      }
    }
  }
  view->scene().set_mapper_override(std::nullopt);
}

namespace {

// Collects what VTK reports (warnings, errors) instead of printing it.
class CollectingOutputWindow : public vtkOutputWindow {
 public:
  static CollectingOutputWindow* New();
  vtkTypeMacro(CollectingOutputWindow, vtkOutputWindow);
  void DisplayText(const char* text) override { collected += text; }
  void DisplayWarningText(const char* text) override { collected += text; }
  void DisplayErrorText(const char* text) override { collected += text; }
  std::string collected;
};
vtkStandardNewMacro(CollectingOutputWindow);

}  // namespace

// Every label value a map holds is drawn in its own colour of the window's table (the built-in
// catalogue and the fallback colours past it), whatever the top value of the map: the lookup
// table must not follow the map's value range, and must not be too wide for OpenGL.
TEST_F(RenderFixture, EveryLabelValueDrawsItsOwnColourWhateverTheMapsTopValue) {
  // Labels 1..top in 4 x 4 voxel blocks on a 16 x 16 grid of the (rows, columns) face the
  // default camera looks at; the last block holds the top value.
  constexpr std::int64_t kBlock = 4, kGrid = 16, kFrames = 8, kSide = kBlock * kGrid;
  const nd::Array table = voxmark::core::label_color_table(voxmark::core::_default_label_list());
  ASSERT_GE(table.dim(0), 256);
  const auto* t = table.data<std::int64_t>();
  auto expected = [&](int v) { return std::array<int, 3>{int(t[v * 3]), int(t[v * 3 + 1]), int(t[v * 3 + 2])}; };
  // The label whose table colour is nearest to `rgb`.
  auto nearest = [&](const std::array<int, 3>& rgb) {
    int best = 0, best_d = 1 << 30;
    for (int v = 1; v < 256; ++v) {
      const auto e = expected(v);
      const int d = (e[0] - rgb[0]) * (e[0] - rgb[0]) + (e[1] - rgb[1]) * (e[1] - rgb[1]) +
                    (e[2] - rgb[2]) * (e[2] - rgb[2]);
      if (d < best_d) best = v, best_d = d;
    }
    return best;
  };

  vtkNew<CollectingOutputWindow> output;
  vtkSmartPointer<vtkOutputWindow> previous_output = vtkOutputWindow::GetInstance();
  vtkOutputWindow::SetInstance(output);

  view->set_label_colormap(table);
  view->combo_3d_mode->setCurrentText("Ambient");  // flat: a label's pixels carry its table colour
  const std::pair<const char*, std::optional<voxmark::VoxelScene::MapperKind>> mappers[] = {
      {"default (GPU)", std::nullopt},
      {"smart", voxmark::VoxelScene::MapperKind::Smart},
      {"fixed point", voxmark::VoxelScene::MapperKind::FixedPoint}};
  for (const auto& [mapper_name, kind] : mappers) {
    SCOPED_TRACE(mapper_name);
    view->scene().set_mapper_override(kind);
    view->clear();
    for (const int top : {60, 152, 160, 200, 250}) {
      SCOPED_TRACE(top);
      nd::Array v(nd::DType::u8, {kFrames, kSide, kSide});
      auto vw = v.view<std::uint8_t, 3>();
      auto block_label = [top](std::int64_t i) { return i + 1 < top ? int(i + 1) : (i + 1 == top ? top : 0); };
      for (std::int64_t f = 0; f < kFrames; ++f)
        for (std::int64_t r = 0; r < kSide; ++r)
          for (std::int64_t c = 0; c < kSide; ++c)
            vw(f, r, c) = std::uint8_t(block_label((r / kBlock) * kGrid + c / kBlock));
      view->set_label_volume(v, true);
      view->timer_full_quality->stop();
      view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
      const QImage img = picture().convertToFormat(QImage::Format_RGB32);
      vtkRenderer* ren = view->vtk_render;
      const double sz = double(kSide) / double(kFrames);
      int wrong = 0;
      for (std::int64_t i = 0; i < kGrid * kGrid; ++i) {
        const int label = block_label(i);
        if (label == 0) continue;
        const std::int64_t r0 = (i / kGrid) * kBlock, c0 = (i % kGrid) * kBlock;
        ren->SetWorldPoint(c0 + (kBlock - 1) * 0.5, r0 + (kBlock - 1) * 0.5, (kFrames - 1) * sz, 1.0);
        ren->WorldToDisplay();
        const double* d = ren->GetDisplayPoint();
        const int x = int(d[0] + 0.5), y = img.height() - 1 - int(d[1] + 0.5);
        if (in_orientation_corner(img, x, y)) continue;  // painted over by picture()
        const QRgb px = img.pixel(x, y);
        const std::array<int, 3> rgb{qRed(px), qGreen(px), qBlue(px)};
        const auto want = expected(label);
        const bool close = std::abs(rgb[0] - want[0]) <= 4 && std::abs(rgb[1] - want[1]) <= 4 &&
                           std::abs(rgb[2] - want[2]) <= 4;
        if (!close || nearest(rgb) != label) {
          if (++wrong <= 5)
            ADD_FAILURE() << "label " << label << " drawn as " << rgb[0] << "," << rgb[1] << "," << rgb[2]
                          << " (nearest label " << nearest(rgb) << "), expected " << want[0] << ","
                          << want[1] << "," << want[2];
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
  view->scene().set_mapper_override(std::nullopt);
  vtkOutputWindow::SetInstance(previous_output);
  EXPECT_EQ(output->collected.find("lookup table"), std::string::npos) << output->collected;
  EXPECT_EQ(output->collected.find("texture size"), std::string::npos) << output->collected;
}

TEST_F(RenderFixture, MouseRotatesAndTheResetButtonRestoresTheDefaultCamera) {
  show_two_labels();
  const QImage initial = picture();
  vtkCamera* cam = view->vtk_render->GetActiveCamera();
  double pos[3];
  cam->GetPosition(pos);
  const QPoint c(view->gl_view->widget()->width() / 2, view->gl_view->widget()->height() / 2);
  drag(c, QPoint(90, 40));
  const QImage rotated = picture();
  EXPECT_GT(differing_pixels(initial, rotated), 1000);
  double moved[3];
  cam->GetPosition(moved);
  EXPECT_GT(std::abs(moved[0] - pos[0]) + std::abs(moved[1] - pos[1]) + std::abs(moved[2] - pos[2]), 1.0);

  QTest::mouseClick(view->btn_reset, Qt::LeftButton);
  view->scene();  // the camera is read once the render thread has done what it was handed
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(cam->GetPosition()[i], pos[i], 1e-6);
  EXPECT_LT(differing_pixels(initial, picture()), 50);
  // An in-place edit keeps whatever camera the user chose.
  drag(c, QPoint(-60, 20));
  view->scene();
  cam->GetPosition(moved);
  view->set_label_volume(two_label_volume(), true);
  view->scene();
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(cam->GetPosition()[i], moved[i]);
}

// ---- edits and render quality ----------------------------------------------------------------

namespace {

// Row 10 of frame `f` in the middle third of the columns (empty in two_label_volume) gets label 3.
void paint_frame(nd::Array& v, std::int64_t f) {
  auto vw = v.view<std::uint8_t, 3>();
  for (std::int64_t c = 22; c < 38; ++c) vw(f, 10, c) = 3;
}

// The value the view's padded image holds at (f, r, c); the view must keep that image (see
// keep_image), which it otherwise gives back once the texture holds it.
std::uint8_t shown_value(const VoxelSceneView& view, std::int64_t f, std::int64_t r, std::int64_t c) {
  const auto [frames, rows, cols] = *view.scene().volume_shape();
  auto* s = vtkUnsignedCharArray::SafeDownCast(view.scene().vtk_image()->GetPointData()->GetScalars());
  return s->GetValue(((f + 1) * (rows + 2) + (r + 1)) * (cols + 2) + (c + 1));
}

void keep_image(VoxelSceneView& view) { view.scene().set_feed_texture_from_map(false); }

}  // namespace

TEST_F(RenderFixture, QuickEditsBecomeOneUpdateOfTheChangedFramesThenFullQualityReturns) {
  keep_image(*view);
  view->set_label_colormap(colour_table());
  nd::Array v = two_label_volume();
  view->set_label_volume(v, true);
  vtkVolume* actor = view->scene().volume_actor();
  for (std::int64_t f : {5, 12, 30, 33}) paint_frame(v, f);
  // Three edits in a row; frame 33 changed too but is never reported.
  view->label_frames_changed(v, {5});
  view->label_frames_changed(v, {30, 12});
  view->label_frames_changed(v, {5, 30});
  EXPECT_TRUE(view->timer_label_update->isActive());
  EXPECT_EQ(view->label_updates(), 0);
  EXPECT_EQ(shown_value(*view, 5, 10, 30), 0);  // nothing copied yet

  EXPECT_EVENTUALLY(view->label_updates() == 1, 10000);
  EXPECT_FALSE(view->label_update_pending());
  EXPECT_FALSE(view->timer_label_update->isActive());  // nothing else scheduled
  EXPECT_EQ(view->scene().volume_actor(), actor);      // copied into the shown image
  for (std::int64_t f : {5, 12, 30}) EXPECT_EQ(shown_value(*view, f, 10, 30), 3) << f;
  EXPECT_EQ(shown_value(*view, 33, 10, 30), 0);

  // Drawn at interactive quality first; full quality comes back by itself.
  EXPECT_TRUE(view->scene().interactive());
  EXPECT_GT(view->scene().mapper_sampling().second, 1.0f);
  EXPECT_EVENTUALLY(view->scene().quality() == voxmark::VoxelScene::Quality::Full, 20000);
  EXPECT_EQ(view->scene().mapper_sampling(), kFullSampling);
  // The stroke on frame 30 is seen through the empty frames in front of it, and the labels
  // around it stay (the quality changes never load the texture again from the given-back image).
  EXPECT_EVENTUALLY(count_label_pixels(picture()).blue > 50, 10000);

  // Edits of another array (a map replaced meanwhile) bring the whole volume.
  nd::Array other = two_label_volume();
  paint_frame(other, 2);
  view->label_frames_changed(other, {});
  EXPECT_EVENTUALLY(view->label_updates() == 2, 10000);
  EXPECT_TRUE(view->scene().label_volume().shares_buffer(other));
  EXPECT_EQ(shown_value(*view, 2, 10, 30), 3);

  // A whole new volume drops an edit still waiting.
  paint_frame(other, 3);
  view->label_frames_changed(other, {3});
  view->set_label_volume(v);
  EXPECT_FALSE(view->label_update_pending());
  EXPECT_FALSE(view->timer_label_update->isActive());
  EXPECT_EQ(view->label_updates(), 2);
}

namespace {
// When the GPU ray caster last loaded its whole label texture (0: it holds none).
vtkMTimeType texture_load_time(const VoxelSceneView& view) {
  auto* gpu = vtkOpenGLGPUVolumeRayCastMapper::SafeDownCast(view.scene().mapper());
  if (!gpu || gpu->AssembledInputs.empty()) return 0;
  vtkVolumeTexture* tex = gpu->AssembledInputs.begin()->second.Texture;
  return tex ? tex->UploadTime.GetMTime() : 0;
}
}  // namespace

TEST_F(RenderFixture, HoveringTheViewDrawsNoFramesButTheOrientationCornerStillFollowsThePointer) {
  show_two_labels();
  picture();
  QWidget* w = view->gl_view->widget();
  auto hover = [this, w](QPointF p) {
    QMouseEvent ev(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &ev);
    view->scene();  // the interactor has the move, and any frame it asked for is drawn
    QCoreApplication::processEvents();
  };
  const int before = view->gl_view->renderCount();
  for (int i = 0; i < 10; ++i) hover(QPointF(w->width() * (0.3 + 0.03 * i), w->height() * 0.5));
  EXPECT_EQ(view->gl_view->renderCount(), before);

  // The corner's widget highlights its handles: moves over it are drawn.
  double vp[4];
  view->cam_orient->GetDefaultRenderer()->GetViewport(vp);
  const QPointF corner(w->width() * (vp[0] + vp[2]) / 2, w->height() * (1.0 - (vp[1] + vp[3]) / 2));
  hover(corner);
  hover(corner + QPointF(2, 2));
  EXPECT_GT(view->gl_view->renderCount(), before);
}

TEST_F(RenderFixture, RaysClippedToTheLabelsDrawTheSamePictureAndNewLabelsOutsideThemShow) {
  // A red block in a 40 x 30 x 60 volume: the rays are clipped to its box. Its faces lie on
  // the clip box's own blocks, so that the box is no wider than the block.
  nd::Array v(nd::DType::u8, {40, 30, 60});
  auto vw = v.view<std::uint8_t, 3>();
  for (std::int64_t f = 8; f < 16; ++f)
    for (std::int64_t r = 8; r < 24; ++r)
      for (std::int64_t c = 16; c < 32; ++c) vw(f, r, c) = 1;
  view->set_label_colormap(colour_table());
  view->set_label_volume(v, true);
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  const voxmark::VoxelScene::LabelBox& box = view->scene().clip_box();
  EXPECT_EQ(box.lo, (std::array<std::int64_t, 3>{8, 8, 16}));
  EXPECT_EQ(box.hi, (std::array<std::int64_t, 3>{16, 24, 32}));
  const QImage clipped = picture().convertToFormat(QImage::Format_RGB32);
  EXPECT_GT(count_label_pixels(clipped).red, 1000);

  // The same picture as with the rays through the whole volume (a pixel or two may differ
  // where a ray grazes an edge).
  view->scene().mapper()->RemoveAllClippingPlanes();
  view->gl_view->requestRender();
  const QImage whole = picture().convertToFormat(QImage::Format_RGB32);
  int differ = 0;
  for (int y = 0; y < whole.height(); ++y)
    for (int x = 0; x < whole.width(); ++x) {
      const QRgb a = clipped.pixel(x, y), b = whole.pixel(x, y);
      differ += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 24;
    }
  EXPECT_LE(differ, whole.width() * whole.height() / 1000);

  // A stroke far outside the box widens it, and is drawn.
  for (std::int64_t c = 40; c < 58; ++c)
    for (std::int64_t r = 20; r < 28; ++r) vw(36, r, c) = 3;
  view->label_frames_changed(v, {36});
  EXPECT_EVENTUALLY(view->label_updates() == 1, 10000);
  EXPECT_EQ(view->scene().clip_box().lo, (std::array<std::int64_t, 3>{8, 8, 16}));
  EXPECT_EQ(view->scene().clip_box().hi, (std::array<std::int64_t, 3>{40, 30, 60}));
  EXPECT_EVENTUALLY(count_label_pixels(picture()).blue > 100, 10000);

  // An empty map draws nothing, and its first label is drawn.
  nd::Array empty(nd::DType::u8, {40, 30, 60});
  view->set_label_volume(empty);
  EXPECT_TRUE(view->scene().clip_box().empty());
  EXPECT_EQ(count_label_pixels(picture()).red, 0);
  for (std::int64_t r = 10; r < 20; ++r)
    for (std::int64_t c = 10; c < 30; ++c) empty.view<std::uint8_t, 3>()(20, r, c) = 1;
  view->label_frames_changed(empty, {20});
  EXPECT_EVENTUALLY(view->label_updates() == 2, 10000);
  EXPECT_EVENTUALLY(count_label_pixels(picture()).red > 100, 10000);
}

TEST_F(RenderFixture, EditedFramesGoToTheTextureAloneWhileTheirLabelsAreInItsRange) {
  view->set_label_colormap(colour_table());
  nd::Array v = two_label_volume();
  const std::int64_t F = v.dim(0);
  view->set_label_volume(v, true);
  const QImage shown = picture();
  ASSERT_GT(count_label_pixels(shown).green, 2000);
  const vtkMTimeType loaded = texture_load_time(*view);
  ASSERT_GT(loaded, 0u);

  // Label 2 becomes label 1 on every frame but the first and the last two (values 0..2, as
  // loaded): those frames alone reach the texture, in two runs, and the picture follows.
  for (std::int64_t f = 1; f < F - 2; ++f)
    for (auto& x : std::span(v.data<std::uint8_t>() + f * v.dim(1) * v.dim(2), v.dim(1) * v.dim(2)))
      if (x == 2) x = 1;
  std::vector<std::int64_t> frames;
  for (std::int64_t f = 1; f < F - 2; ++f)
    if (f != 20) frames.push_back(f);
  frames.push_back(20);
  // The texture is fed from the map: the image holds no values of its own.
  EXPECT_TRUE(view->scene().texture_fed_from_map());
  EXPECT_EQ(view->scene().vtk_image()->GetPointData()->GetScalars()->GetVoidPointer(0), nullptr);
  const std::int64_t filled = view->scene().texture_slice_uploads();  // the texture's first fill
  EXPECT_EQ(view->scene().update_label_frames(v, frames), F - 3);
  const QImage edited = picture();
  EXPECT_EQ(view->scene().texture_slice_uploads(), filled + F - 3);
  EXPECT_EQ(texture_load_time(*view), loaded);  // no whole upload
  EXPECT_GT(differing_pixels(shown, edited), 1000);
  EXPECT_GT(count_label_pixels(edited).red, count_label_pixels(shown).red + 1000);
  // Other sampling draws from the texture as it is: never loaded again from the given-back image.
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  const QImage full = picture();
  EXPECT_TRUE(view->scene().texture_fed_from_map());
  view->scene().set_quality(voxmark::VoxelScene::Quality::Interactive);
  EXPECT_GT(count_label_pixels(picture()).red, 1000);
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  EXPECT_EQ(differing_pixels(picture(), full), 0);
  EXPECT_EQ(texture_load_time(*view), loaded);

  // The same picture as the whole edited volume loaded afresh, both at full quality (a fresh
  // volume is drawn quickly first, and on a busy machine the full-quality timer may or may not
  // have fired by the time a picture is taken).
  view->clear();
  view->set_label_volume(v, true);
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  EXPECT_EQ(differing_pixels(picture(), full), 0);

  // A label the map did not hold yet (3) goes to the texture frame by frame too: the texture
  // covers every 8-bit value. The picture is that of the map loaded afresh.
  const vtkMTimeType reloaded = texture_load_time(*view);
  paint_frame(v, F - 1);
  const std::int64_t slices = view->scene().texture_slice_uploads();
  view->scene().update_label_frames(v, {F - 1});
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  const QImage painted = picture();
  const Counts counts = count_label_pixels(painted);
  EXPECT_GT(counts.blue, 50);
  EXPECT_GT(counts.red, 2000);
  EXPECT_GT(counts.green, 1000);
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + 1);
  EXPECT_EQ(texture_load_time(*view), reloaded);
  view->clear();
  view->set_label_volume(v, true);
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  EXPECT_EQ(differing_pixels(picture(), painted), 0);
}

TEST_F(RenderFixture, WithAnImageThatHoldsTheMapEditsInTheTexturesRangeGoAloneAndOthersReloadIt) {
  // The texture loaded from an image that holds the map (a Qt OpenGL widget's view): frames
  // go to it alone while their labels lie in the range it was loaded with.
  keep_image(*view);
  view->set_label_colormap(colour_table());
  nd::Array v = two_label_volume();
  const std::int64_t F = v.dim(0);
  view->set_label_volume(v, true);
  const QImage shown = picture();
  const vtkMTimeType loaded = texture_load_time(*view);
  ASSERT_GT(loaded, 0u);
  EXPECT_FALSE(view->scene().texture_fed_from_map());
  for (std::int64_t f = 1; f < F - 2; ++f)
    for (auto& x : std::span(v.data<std::uint8_t>() + f * v.dim(1) * v.dim(2), v.dim(1) * v.dim(2)))
      if (x == 2) x = 1;
  std::vector<std::int64_t> frames;
  for (std::int64_t f = 1; f < F - 2; ++f) frames.push_back(f);
  EXPECT_EQ(view->scene().update_label_frames(v, frames), F - 3);
  const QImage edited = picture();
  EXPECT_EQ(view->scene().texture_slice_uploads(), F - 3);
  EXPECT_EQ(texture_load_time(*view), loaded);
  EXPECT_GT(count_label_pixels(edited).red, count_label_pixels(shown).red + 1000);

  // A label beyond the loaded range (3) needs the whole texture again, from the image.
  paint_frame(v, F - 1);
  view->scene().update_label_frames(v, {F - 1});
  const Counts whole = count_label_pixels(picture());
  EXPECT_GT(whole.blue, 50);
  EXPECT_GT(whole.red, 2000);
  EXPECT_EQ(view->scene().texture_slice_uploads(), F - 3);
  EXPECT_GT(texture_load_time(*view), loaded);
}

TEST_F(RenderFixture, AnotherMapInTheTexturesRangeGoesToItFrameByFrameWithoutFillingTheImage) {
  view->set_label_colormap(colour_table());
  const nd::Array first = two_label_volume();
  const std::int64_t F = first.dim(0);
  auto settle = [&] {
    view->timer_full_quality->stop();
    view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
    return picture();
  };
  view->set_label_volume(first, true);
  const QImage first_shown = settle();
  const vtkMTimeType loaded = texture_load_time(*view);
  ASSERT_GT(loaded, 0u);
  ASSERT_TRUE(view->scene().texture_fed_from_map());

  // Another map of the same shape with labels in the loaded range (0..2): the two labels swap
  // sides, and the first ten frames hold none.
  nd::Array second(nd::DType::u8, first.shape());
  {
    const auto src = first.view<std::uint8_t, 3>();
    auto dst = second.view<std::uint8_t, 3>();
    for (std::int64_t f = 10; f < F; ++f)
      for (std::int64_t r = 0; r < first.dim(1); ++r)
        for (std::int64_t c = 0; c < first.dim(2); ++c) dst(f, r, c) = src(f, r, c) ? 3 - src(f, r, c) : 0;
  }
  const std::int64_t slices = view->scene().texture_slice_uploads();
  view->set_label_volume(second);
  const QImage switched = settle();
  EXPECT_EQ(texture_load_time(*view), loaded);  // not loaded whole
  EXPECT_TRUE(view->scene().texture_fed_from_map());  // and the image was never filled
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + F);
  EXPECT_GT(differing_pixels(first_shown, switched), 1000);
  // The picture of that map loaded afresh.
  view->clear();
  view->set_label_volume(second, true);
  EXPECT_EQ(differing_pixels(settle(), switched), 0);

  // An empty map hides the volume; the map after it comes frame by frame again, and looks as
  // it did when it was loaded whole.
  view->set_label_volume(first);
  settle();
  const vtkMTimeType reloaded = texture_load_time(*view);
  view->set_label_volume(nd::Array(nd::DType::u8, first.shape()));
  EXPECT_EQ(count_label_pixels(settle()).red, 0);
  view->set_label_volume(first);
  EXPECT_EQ(differing_pixels(settle(), first_shown), 0);
  EXPECT_EQ(texture_load_time(*view), reloaded);
  EXPECT_TRUE(view->scene().texture_fed_from_map());

  // A map with a value the others did not hold goes frame by frame as well, in its colours.
  nd::Array third = first.copy();
  paint_frame(third, 5);
  view->set_label_volume(third);
  const QImage third_shown = settle();
  const Counts counts = count_label_pixels(third_shown);
  EXPECT_EQ(texture_load_time(*view), reloaded);
  EXPECT_GT(counts.blue, 50);
  EXPECT_GT(counts.red, 1000);
  view->clear();
  view->set_label_volume(third, true);
  EXPECT_EQ(differing_pixels(settle(), third_shown), 0);
}

namespace {

// What the view's label texture holds, read back on the render thread, in the order of
// padded_values; empty when the view has no 3-D texture of one 8-bit value per voxel of the
// shown image's size.
std::vector<std::uint8_t> texture_values(VoxelSceneView& view) {
  vtkVolumeMapper* mapper = view.scene().mapper();
  const std::optional<voxmark::VolumeShape> shape = view.scene().volume_shape();
  std::vector<std::uint8_t> out;
  if (!shape) return out;
  const unsigned x = unsigned((*shape)[2] + 2), y = unsigned((*shape)[1] + 2), z = unsigned((*shape)[0] + 2);
  vtkRenderWindow* window = view.gl_view->GetRenderWindow();
  view.gl_view->post([&out, mapper, window, x, y, z] {
    auto* gpu = vtkOpenGLGPUVolumeRayCastMapper::SafeDownCast(mapper);
    if (!gpu || gpu->AssembledInputs.size() != 1) return;
    vtkVolumeTexture* texture = gpu->AssembledInputs.begin()->second.Texture;
    vtkVolumeTexture::VolumeBlock* block = texture ? texture->GetCurrentBlock() : nullptr;
    vtkTextureObject* object = block ? block->TextureObject : nullptr;
    if (!object || object->GetHandle() == 0 || object->GetTarget() != GL_TEXTURE_3D ||
        object->GetComponents() != 1 || object->GetVTKDataType() != VTK_UNSIGNED_CHAR ||
        object->GetWidth() != x || object->GetHeight() != y || object->GetDepth() != z)
      return;
    window->MakeCurrent();
    out.resize(std::size_t(x) * y * z);
    GLint alignment = 4, buffer = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    object->Activate();
    glGetTexImage(GL_TEXTURE_3D, 0, GL_RED, GL_UNSIGNED_BYTE, out.data());
    object->Deactivate();
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(buffer));
  });
  view.gl_view->waitIdle();
  return out;
}

}  // namespace

TEST_F(RenderFixture, AMapSwitchedInPlaceFrameByFrameShowsThatMapAloneWhereItPaintedNothing) {
  // Two maps painted in partly the same frames: switched in place, the texture gets every
  // frame of the map shown (zeros for the frames it never touched), so nothing of the other map
  // stays in the frames only that one painted.
  const SmallPagesOnly smallPages;
  PartlyPaintedMaps maps = partly_painted_maps();
  const std::int64_t R = maps.a.dim(1), C = maps.a.dim(2);
  for (std::int64_t f : maps.only_a) ASSERT_TRUE(maps.b.sub(f).untouched()) << "frame " << f;
  // What each map holds, from a second pair made alike: reading the maps shown would touch
  // every page of theirs.
  const PartlyPaintedMaps alike = partly_painted_maps();
  const std::vector<std::uint8_t> a = padded_values(alike.a), b = padded_values(alike.b);
  auto settle = [&] {
    view->timer_full_quality->stop();
    view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
    return picture();
  };
  view->set_label_colormap(colour_table());
  view->set_label_volume(maps.a, true);
  settle();
  ASSERT_TRUE(view->scene().texture_fed_from_map());
  const vtkMTimeType loaded = texture_load_time(*view);
  ASSERT_GT(loaded, 0u);
  ASSERT_EQ(texture_values(*view).size(), a.size()) << "the label texture cannot be read back";
  EXPECT_EQ(differing_frames(texture_values(*view), a, R, C), std::vector<std::int64_t>{});

  // Only the planes either map touched are sent: the border and the frames both left untouched
  // are zeros in the texture already.
  const std::vector<bool> untouched_a = maps.a.untouched_subs(), untouched_b = maps.b.untouched_subs();
  std::int64_t either = 0;
  for (std::size_t f = 0; f < untouched_a.size(); ++f) either += !(untouched_a[f] && untouched_b[f]);
  ASSERT_LT(either, maps.a.dim(0));
  std::int64_t slices = view->scene().texture_slice_uploads();
  view->set_label_volume(maps.b);
  const QImage switched = settle();
  EXPECT_EQ(texture_load_time(*view), loaded) << "loaded whole, not frame by frame";
  EXPECT_EQ(differing_frames(texture_values(*view), b, R, C), std::vector<std::int64_t>{}) << "showing B";
  EXPECT_GT(count_label_pixels(switched).green, 100);
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + either);
  // And back, frame by frame again.
  slices = view->scene().texture_slice_uploads();
  view->set_label_volume(maps.a);
  const QImage back = settle();
  EXPECT_EQ(differing_frames(texture_values(*view), a, R, C), std::vector<std::int64_t>{}) << "showing A";
  EXPECT_EQ(texture_load_time(*view), loaded);
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + either);
  for (std::int64_t f : maps.only_a) EXPECT_TRUE(maps.b.sub(f).untouched()) << "the view read frame " << f;

  // A new, empty map (as "Add..." makes) clears only what A painted; another after it sends
  // nothing; A again comes back whole.
  std::int64_t painted_a = 0;
  for (const bool u : untouched_a) painted_a += !u;
  const nd::Array empty(nd::DType::u8, maps.a.shape()), empty2(nd::DType::u8, maps.a.shape());
  slices = view->scene().texture_slice_uploads();
  view->set_label_volume(empty);
  settle();
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + painted_a);
  EXPECT_EQ(differing_frames(texture_values(*view), std::vector<std::uint8_t>(a.size(), 0), R, C),
            std::vector<std::int64_t>{}) << "showing an empty map";
  view->set_label_volume(empty2);
  settle();
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + painted_a);
  view->set_label_volume(maps.a);
  EXPECT_EQ(differing_pixels(settle(), back), 0);
  EXPECT_EQ(differing_frames(texture_values(*view), a, R, C), std::vector<std::int64_t>{}) << "A after the empty maps";
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + 2 * painted_a);
  EXPECT_TRUE(empty.untouched() && empty2.untouched());
  // Each picture is that of its map loaded afresh.
  view->clear();
  view->set_label_volume(maps.b, true);
  EXPECT_EQ(differing_pixels(settle(), switched), 0);
  view->clear();
  view->set_label_volume(maps.a, true);
  EXPECT_EQ(differing_pixels(settle(), back), 0);
}

TEST_F(RenderFixture, AnEmptyMapGetsItsTextureAtOnceAndItsFirstStrokeGoesFrameByFrame) {
  view->set_label_colormap(colour_table());
  const QImage background = picture();
  // Large enough to be mapped memory, which knows whether it was touched.
  nd::Array v(nd::DType::u8, {40, 300, 400});
  auto paint = [&v](std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1, std::uint8_t label) {
    for (std::int64_t r = r0; r < r1; ++r)
      for (std::int64_t c = c0; c < c1; ++c) v.view<std::uint8_t, 3>()(20, r, c) = label;
  };
  view->set_label_volume(v, true);
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  const QImage empty = picture();
  // Nothing drawn, yet the texture is made (all zeros, fed from a map nobody painted: the map's
  // memory stays untouched) and the image holds no values.
  EXPECT_TRUE(view->scene().clip_box().empty());
  EXPECT_EQ(differing_pixels(empty, background), 0);
  const vtkMTimeType loaded = texture_load_time(*view);
  EXPECT_GT(loaded, 0u);
  EXPECT_TRUE(view->scene().texture_fed_from_map());
  EXPECT_EQ(view->scene().vtk_image()->GetPointData()->GetScalars()->GetVoidPointer(0), nullptr);
  EXPECT_TRUE(v.untouched());

  // The first stroke goes to that texture alone, and is drawn in its colour; a second label
  // value joins it the same way.
  paint(40, 90, 40, 140, 1);
  const std::int64_t slices = view->scene().texture_slice_uploads();
  view->label_frames_changed(v, {20});
  EXPECT_EVENTUALLY(view->label_updates() == 1, 10000);
  EXPECT_EVENTUALLY(count_label_pixels(picture()).red > 1000, 10000);
  paint(100, 140, 40, 140, 3);
  view->label_frames_changed(v, {20});
  EXPECT_EVENTUALLY(view->label_updates() == 2, 10000);
  EXPECT_EVENTUALLY(count_label_pixels(picture()).blue > 1000, 10000);
  EXPECT_EQ(texture_load_time(*view), loaded);
  EXPECT_EQ(view->scene().texture_slice_uploads(), slices + 2);
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  const QImage painted = picture();
  // As the painted map loaded afresh.
  view->clear();
  view->set_label_volume(v, true);
  view->timer_full_quality->stop();
  view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  EXPECT_EQ(differing_pixels(picture(), painted), 0);
}

TEST_F(RenderFixture, AFedTextureMadeAgainIsFilledAgainAndEditsAfterItShow) {
  view->set_label_colormap(colour_table());
  nd::Array v = two_label_volume();
  view->set_label_volume(v, true);
  auto settle = [&] {
    view->timer_full_quality->stop();
    view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
    return picture();
  };
  const QImage shown = settle();
  const vtkMTimeType loaded = texture_load_time(*view);
  ASSERT_GT(loaded, 0u);
  // The ray caster lets go of its graphics resources and makes its texture again by itself,
  // from the image (which holds no values): the scene fills it from the map.
  vtkVolumeMapper* mapper = view->scene().mapper();
  vtkRenderWindow* window = view->gl_view->GetRenderWindow();
  view->gl_view->post([mapper, window] {
    window->MakeCurrent();
    mapper->ReleaseGraphicsResources(window);
  });
  view->gl_view->requestRender();
  EXPECT_EQ(differing_pixels(settle(), shown), 0);
  EXPECT_GT(texture_load_time(*view), loaded);

  // Hidden and shown again, the view builds its texture anew from the map; edits after that
  // reach it frame by frame.
  host.hide();
  EXPECT_EQ(view->scene().vtk_image(), nullptr);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_EQ(differing_pixels(settle(), shown), 0);
  const vtkMTimeType rebuilt = texture_load_time(*view);
  paint_frame(v, 8);
  view->label_frames_changed(v, {8});
  EXPECT_EVENTUALLY(view->label_updates() == 1, 10000);
  EXPECT_EVENTUALLY(count_label_pixels(picture()).blue > 10, 10000);
  EXPECT_EQ(texture_load_time(*view), rebuilt);
}

TEST_F(RenderFixture, FramesSentRightAfterTheRayCasterLetGoOfItsTextureReachTheTextureMadeAgain) {
  // The ray caster's graphics resources go (a window made anew, a context lost) while frames
  // wait for the texture: they reach the texture it makes next, by every road.
  struct Case {
    const char* what;
    bool fed;     // the texture fed from the map, or loaded from an image holding it
    bool switch_; // another map switched in place, or an edited frame
  };
  for (const Case c : {Case{"fed, map switched", true, true}, Case{"fed, frame edited", true, false},
                       Case{"image, frame edited", false, false}}) {
    SCOPED_TRACE(c.what);
    view->clear();
    view->scene().set_feed_texture_from_map(c.fed);
    view->set_label_colormap(colour_table());
    nd::Array v = two_label_volume();
    view->set_label_volume(v, true);
    view->timer_full_quality->stop();
    view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
    picture();
    ASSERT_EQ(view->scene().texture_fed_from_map(), c.fed);
    const int updates = view->label_updates();
    vtkVolumeMapper* mapper = view->scene().mapper();
    vtkRenderWindow* window = view->gl_view->GetRenderWindow();
    view->gl_view->post([mapper, window] {
      window->MakeCurrent();
      mapper->ReleaseGraphicsResources(window);
    });
    nd::Array w = two_label_volume();
    paint_frame(c.switch_ ? w : v, 8);
    if (c.switch_) {
      view->set_label_volume(w);
    } else {
      view->label_frames_changed(v, {8});
      EXPECT_EVENTUALLY(view->label_updates() == updates + 1, 10000);
    }
    view->timer_full_quality->stop();
    view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
    picture();
    const std::vector<std::uint8_t> shown = texture_values(*view);
    ASSERT_FALSE(shown.empty()) << "the label texture cannot be read back";
    EXPECT_EQ(differing_frames(shown, padded_values(c.switch_ ? w : v), v.dim(1), v.dim(2)),
              std::vector<std::int64_t>{});
  }
}

TEST_F(RenderFixture, AHiddenViewTakesNoEditUpdatesUntilShown) {
  keep_image(*view);
  view->set_label_colormap(colour_table());
  nd::Array v = two_label_volume();
  view->set_label_volume(v, true);
  // An edit scheduled just before the view is hidden waits...
  paint_frame(v, 8);
  view->label_frames_changed(v, {8});
  EXPECT_TRUE(view->timer_label_update->isActive());
  host.hide();
  EXPECT_EVENTUALLY(!view->timer_label_update->isActive(), 10000);
  EXPECT_EQ(view->label_updates(), 0);
  EXPECT_TRUE(view->label_update_pending());
  // ...and edits while hidden schedule nothing.
  paint_frame(v, 9);
  view->label_frames_changed(v, {9});
  EXPECT_FALSE(view->timer_label_update->isActive());
  // Hidden, the view holds the map itself and no image or texture of it (no copy).
  EXPECT_EQ(view->scene().vtk_image(), nullptr);
  EXPECT_EQ(view->scene().mapper(), nullptr);
  EXPECT_TRUE(view->scene().label_volume().shares_buffer(v));

  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_EVENTUALLY(view->label_updates() == 1, 10000);  // one catch-up for both
  EXPECT_EQ(shown_value(*view, 8, 10, 30), 3);
  EXPECT_EQ(shown_value(*view, 9, 10, 30), 3);
}

TEST_F(RenderFixture, CameraMovesAtInteractiveQualityAndFullQualityReturnsWhenItStops) {
  show_two_labels();
  EXPECT_FALSE(view->scene().interactive());
  QWidget* w = view->gl_view->widget();
  auto send = [w](QEvent::Type t, QPointF p, Qt::MouseButton b, Qt::MouseButtons bs) {
    QMouseEvent ev(t, p, w->mapToGlobal(p), b, bs, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &ev);
  };
  const QPointF c(w->width() / 2.0, w->height() / 2.0);
  send(QEvent::MouseButtonPress, c, Qt::LeftButton, Qt::LeftButton);
  for (int i = 1; i <= 4; ++i) send(QEvent::MouseMove, c + QPointF(10 * i, 4 * i), Qt::NoButton, Qt::LeftButton);
  EXPECT_TRUE(view->scene().interactive());
  EXPECT_GT(view->scene().mapper_sampling().first, 0.5f);
  EXPECT_GT(view->scene().mapper_sampling().second, 1.0f);
  EXPECT_FALSE(view->timer_full_quality->isActive());  // not while the button is held
  send(QEvent::MouseButtonRelease, c + QPointF(40, 16), Qt::LeftButton, Qt::NoButton);
  // The end of the movement reaches the GUI thread from where the interactor runs.
  EXPECT_EVENTUALLY(view->timer_full_quality->isActive(), 10000);
  using Quality = voxmark::VoxelScene::Quality;
  // Once the camera stops: a refined frame first (every pixel, a longer ray step)...
  int frames = view->gl_view->renderCount();
  EXPECT_EVENTUALLY(view->scene().quality() == Quality::Refined, 10000);
  EXPECT_EQ(view->scene().mapper_sampling(), std::make_pair(voxmark::REFINED_SAMPLE_DISTANCE, 1.0f));
  EXPECT_EVENTUALLY(view->gl_view->renderCount() > frames, 10000);
  EXPECT_TRUE(view->timer_full_quality->isActive());

  // ...and a wheel step (zoom) meanwhile is a movement too: full quality waits for the user
  // to leave the view alone again.
  QWheelEvent wheel(c, w->mapToGlobal(c), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(w, &wheel);
  EXPECT_TRUE(view->scene().interactive());
  EXPECT_EVENTUALLY(view->scene().quality() == Quality::Refined, 10000);
  frames = view->gl_view->renderCount();
  EXPECT_EVENTUALLY(view->scene().quality() == Quality::Full, 20000);
  EXPECT_EQ(view->scene().mapper_sampling(), kFullSampling);
  EXPECT_EVENTUALLY(view->gl_view->renderCount() > frames, 10000);  // redrawn at full quality
  EXPECT_FALSE(view->timer_full_quality->isActive());
  EXPECT_GT(count_label_pixels(picture()).red, 1000);
}

TEST_F(RenderFixture, AnotherMapColourTableOrLightingIsDrawnQuicklyFirstThenAtFullQuality) {
  show_two_labels();
  using Quality = voxmark::VoxelScene::Quality;
  nd::Array other = two_label_volume();
  for (auto& x : other.values<std::uint8_t>())
    if (x == 2) x = 1;
  const std::function<void()> changes[] = {
      [&] { view->set_label_volume(other); },
      [&] { view->set_label_colormap(colour_table()); },
      [&] { view->combo_3d_mode->setCurrentText("Headlight"); },
  };
  for (const auto& change : changes) {
    const int frames = view->gl_view->renderCount();
    change();
    EXPECT_TRUE(view->scene().interactive());
    EXPECT_TRUE(view->timer_full_quality->isActive());
    EXPECT_EVENTUALLY(view->gl_view->renderCount() > frames, 10000);  // drawn a turn later
  }
  EXPECT_EVENTUALLY(view->scene().quality() == Quality::Full, 20000);
}

TEST_F(RenderFixture, KeepsRenderingAfterBeingMovedIntoADock) {
  show_two_labels();
  const int before = view->gl_view->renderCount();
  EXPECT_GT(count_label_pixels(picture()).red, 2000);

  QMainWindow window;
  auto* dock = new QDockWidget("3D Viewer", &window);
  window.setCentralWidget(new QWidget(&window));
  window.addDockWidget(Qt::RightDockWidgetArea, dock);
  dock->setWidget(view);  // re-parented into another top-level window
  window.resize(640, 420);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const Counts docked = count_label_pixels(picture());
  EXPECT_GT(docked.red, 500);
  EXPECT_GT(docked.green, 500);
  EXPECT_GT(view->gl_view->renderCount(), before);

  // Floating the dock gives it a window of its own; edits still show.
  dock->setFloating(true);
  dock->resize(400, 320);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dock));
  nd::Array v = two_label_volume();
  for (auto& x : v.values<std::uint8_t>())
    if (x == 2) x = 3;
  view->set_label_volume(v);
  const Counts floating = count_label_pixels(picture());
  EXPECT_GT(floating.red, 500);
  EXPECT_EQ(floating.green, 0);
  EXPECT_GT(floating.blue, 500);
  view->setParent(&host);  // back home before the dock goes
  host.layout()->addWidget(view);
}

TEST_F(RenderFixture, AllMappersDrawTheLabels) {
  view->set_label_colormap(colour_table());
  for (auto kind : {voxmark::VoxelScene::MapperKind::Gpu, voxmark::VoxelScene::MapperKind::FixedPoint,
                    voxmark::VoxelScene::MapperKind::Smart}) {
    SCOPED_TRACE(static_cast<int>(kind));
    view->scene().set_mapper_override(kind);
    view->clear();
    view->set_label_volume(two_label_volume(), true);
    const Counts c = count_label_pixels(picture());
    EXPECT_GT(c.red, 2000);
    EXPECT_GT(c.green, 2000);
  }
}

TEST(RenderProcess, NoQt5LibraryIsLoaded) {
  QFile maps("/proc/self/maps");
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  EXPECT_FALSE(maps.readAll().contains("libQt5"));
}

TEST_F(RenderFixture, TheRenderThreadAndItsDriverThreadsYieldToTheGuiThread) {
  // A software renderer keeps every core busy during a frame; the GUI thread goes first.
  const auto nice_of = [](pid_t tid) {
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? std::optional<int>(n) : std::nullopt;
  };
  const std::optional<int> gui = nice_of(gettid());
  ASSERT_TRUE(gui);
  if (*gui >= 10) GTEST_SKIP() << "the test runs at nice " << *gui << " already";
  show_two_labels();
  EXPECT_GT(count_label_pixels(picture()).red, 1000);  // a frame was drawn: the driver's threads exist
  std::optional<int> render;
  view->gl_view->post([&] { render = nice_of(gettid()); });
  view->gl_view->waitIdle();
  ASSERT_TRUE(render);
  EXPECT_GT(*render, *gui);
  // The software renderer's rasterizer threads (Mesa's llvmpipe, under Xvfb) were started
  // from the render thread and draw at its priority.
  QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
    if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("llvmpipe")) continue;
    EXPECT_EQ(nice_of(tid.toInt()), render) << "thread " << tid.toStdString();
  }
}

TEST_F(RenderFixture, PicturesReachTheGuiThreadInThePaintFormat) {
  // Painting the picture is then a copy of pixels, not a conversion on the GUI thread.
  show_two_labels();
  const QImage shown = view->gl_view->grabImage();
  EXPECT_EQ(shown.format(), QImage::Format_RGB32);
  EXPECT_GT(count_label_pixels(shown).red, 1000);
}

TEST(RenderLifetime, AViewNeverShownOrShownTwiceAtOnceComesAndGoesCleanly) {
  {
    VoxelSceneView hidden;  // its dock was never opened: no GL context ever existed
    hidden.set_label_colormap(colour_table());
    hidden.set_label_volume(two_label_volume(), true);
    hidden.set_label_volume(two_label_volume());
    hidden.combo_3d_mode->setCurrentText("Ambient");
  }
  // Two views side by side, each with its own render window, both drawing.
  QWidget host;
  auto* lay = new QVBoxLayout(&host);
  auto* a = new VoxelSceneView(&host);
  auto* b = new VoxelSceneView(&host);
  lay->addWidget(a);
  lay->addWidget(b);
  host.resize(400, 640);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  for (auto* v : {a, b}) {
    v->set_label_colormap(colour_table());
    v->set_label_volume(two_label_volume(), true);
  }
  QCoreApplication::processEvents();
  EXPECT_GT(count_label_pixels(a->gl_view->grabImage()).red, 1000);
  EXPECT_GT(count_label_pixels(b->gl_view->grabImage()).green, 1000);
  delete a;  // one goes while the other keeps drawing
  b->clear();
  b->set_label_volume(two_label_volume(), true);
  EXPECT_GT(count_label_pixels(b->gl_view->grabImage()).green, 1000);
}

TEST(RenderOpenGLWidget, AViewOnAnOpenGLWidgetDrawsTheLabelsToo) {
  // The kind used on windowing platforms other than X11, chosen here by hand.
  voxmark::override_module_backend_for_testing(voxmark::VtkBackendChoice{voxmark::VtkBackend::OpenGLWidget, {}});
  struct Restore {
    ~Restore() { voxmark::override_module_backend_for_testing(std::nullopt); }
  } restore;
  // Qt's offscreen platform has no OpenGL widgets, and drawing one there crashes inside Qt.
  ASSERT_NE(QGuiApplication::platformName(), QLatin1String("offscreen"))
      << "run this program on X11 (QT_QPA_PLATFORM=xcb), as ctest does";
  QWidget host;
  auto* lay = new QVBoxLayout(&host);
  auto* view = new VoxelSceneView(&host);
  lay->addWidget(view);
  host.resize(420, 340);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  ASSERT_NE(dynamic_cast<voxmark::VtkOpenGLView*>(view->gl_view), nullptr);
  view->set_label_colormap(colour_table());
  view->set_label_volume(two_label_volume(), true);
  const Counts shown = count_label_pixels(view->gl_view->grabImage());
  EXPECT_GT(shown.red, 1000);
  EXPECT_GT(shown.green, 1000);
}

TEST_F(RenderFixture, TheOrientationWidgetKeepsItsSquareCornerAtEverySize) {
  // The corner the widget's renderer covers in the last frame drawn, in pixels: its width and
  // height, and its gaps to the window's right and top edges.
  const auto corner_px = [this] {
    view->gl_view->renderNow();
    double vp[4];
    view->cam_orient->GetDefaultRenderer()->GetViewport(vp);
    const int* size = view->gl_view->GetRenderWindow()->GetSize();
    return std::array<double, 4>{(vp[2] - vp[0]) * size[0], (vp[3] - vp[1]) * size[1], (1.0 - vp[2]) * size[0],
                                 (1.0 - vp[3]) * size[1]};
  };
  // From the first frame on, as the view came up.
  const std::array<double, 4> first = corner_px();
  EXPECT_GT(first[0], 10.0);
  EXPECT_NEAR(first[0], first[1], 1.0) << "a square";
  const auto same = [&first](const std::array<double, 4>& c, const QSize& s) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(c[k], first[k], 1.0) << k << " at " << s.width() << "x" << s.height();
  };
  // Sizes set one after another within one turn of the event loop, as a window's layout does
  // while it starts, then each on its own.
  for (const QSize s : {QSize(700, 500), QSize(300, 260), QSize(900, 640)}) host.resize(s);
  QCoreApplication::processEvents();
  same(corner_px(), host.size());
  for (const QSize s : {QSize(500, 700), QSize(420, 340)}) {
    host.resize(s);
    QCoreApplication::processEvents();
    same(corner_px(), s);
  }
}
