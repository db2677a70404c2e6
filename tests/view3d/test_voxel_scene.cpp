// The scene behind the 3D label view, without drawing: image geometry, transfer functions,
// in-place updates, lighting modes and the default camera. The renderer sits in a render
// window of fixed size that is never rendered, so no display is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <vtkCamera.h>
#include <vtkColorTransferFunction.h>
#include <vtkFixedPointVolumeRayCastMapper.h>
#include <vtkFloatArray.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkImageData.h>
#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkPiecewiseFunction.h>
#include <vtkPointData.h>
#include <vtkRenderer.h>
#include <vtkSmartVolumeMapper.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include "resident.h"
#include "view3d_fixtures.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/ui/view3d/voxel_scene.h"

using voxmark::VoxelScene;
using voxmark::Vec3;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_voxel_scene {

namespace {

const std::pair<float, float> kFullSampling{voxmark::FULL_SAMPLE_DISTANCE, voxmark::FULL_IMAGE_SAMPLE_DISTANCE};

// 256-row colour table: label v gets (v, 255 - v, 2v mod 256); row 1 is (255, 128, 0).
nd::Array colour_table(std::int64_t rows = 256, std::int64_t cols = 3) {
  nd::Array t(nd::DType::i64, {rows, cols});
  auto* p = t.data<std::int64_t>();
  for (std::int64_t v = 0; v < rows; ++v) {
    std::int64_t rgb[4] = {v, 255 - v, (2 * v) % 256, 255};
    if (v == 0) rgb[0] = rgb[1] = rgb[2] = 0;
    if (v == 1) { rgb[0] = 255; rgb[1] = 128; rgb[2] = 0; }
    for (std::int64_t c = 0; c < cols; ++c) p[v * cols + c] = rgb[c];
  }
  return t;
}

nd::Array volume(std::int64_t f, std::int64_t r, std::int64_t c, std::uint8_t fill = 0) {
  return nd::Array::full<std::uint8_t>({f, r, c}, fill);
}

struct SceneFixture : ::testing::Test {
  vtkNew<vtkGenericOpenGLRenderWindow> window;  // sized, never rendered
  vtkSmartPointer<vtkRenderer> renderer = vtkSmartPointer<vtkRenderer>::New();
  int renders = 0;
  VoxelScene scene{renderer, [this] { ++renders; }};

  SceneFixture() {
    window->SetSize(400, 300);
    window->AddRenderer(renderer);
  }
  std::vector<vtkLight*> lights() {
    std::vector<vtkLight*> out;
    vtkLightCollection* lc = renderer->GetLights();
    lc->InitTraversal();
    while (vtkLight* l = lc->GetNextItem()) out.push_back(l);
    return out;
  }
  std::vector<double> color_node(int i) {
    double n[6];
    scene.color_func()->GetNodeValue(i, n);
    return {n[0], n[1], n[2], n[3]};
  }
};

}  // namespace

// ---- geometry ---------------------------------------------------------------------------------

struct GeometryCase {
  std::int64_t f, r, c;
  int dims[3];
  double spacing[3], origin[3];
};

TEST_F(SceneFixture, PaddedImageGeometryFollowsTheShape) {
  const GeometryCase cases[] = {
      {100, 50, 500, {502, 52, 102}, {1.0, 1.0, 5.0}, {-1.0, -1.0, -5.0}},
      {300, 20, 100, {102, 22, 302}, {3.0, 1.0, 1.0}, {-3.0, -1.0, -1.0}},
      {128, 64, 512, {514, 66, 130}, {1.0, 1.0, 4.0}, {-1.0, -1.0, -4.0}},
  };
  scene.set_label_colormap(colour_table());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.f);
    scene.set_label_volume(volume(k.f, k.r, k.c), true);
    vtkImageData* img = scene.vtk_image();
    ASSERT_NE(img, nullptr);
    int dims[3];
    img->GetDimensions(dims);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(dims[i], k.dims[i]);
      EXPECT_DOUBLE_EQ(img->GetSpacing()[i], k.spacing[i]);
      EXPECT_DOUBLE_EQ(img->GetOrigin()[i], k.origin[i]);
    }
    auto* s = vtkUnsignedCharArray::SafeDownCast(img->GetPointData()->GetScalars());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->GetName(), "labels");
    EXPECT_EQ(s->GetNumberOfTuples(), (k.f + 2) * (k.r + 2) * (k.c + 2));
    // The en-face axes are equally long whatever the frame/column ratio.
    const double side = static_cast<double>(std::max(k.f, k.c));
    EXPECT_DOUBLE_EQ(img->GetBounds()[1], side);
    EXPECT_DOUBLE_EQ(img->GetBounds()[5], side);
  }
}

TEST_F(SceneFixture, LabelsLandAtTheirVoxelsInsideAZeroBorder) {
  nd::Array v(nd::DType::u8, {3, 4, 5});
  auto* p = v.data<std::uint8_t>();
  for (std::int64_t i = 0; i < v.size(); ++i) p[i] = static_cast<std::uint8_t>(1 + i % 7);
  scene.set_label_colormap(colour_table());
  scene.set_label_volume(v);
  vtkImageData* img = scene.vtk_image();
  ASSERT_NE(img, nullptr);
  // Voxel (frame 0, row 0, column 0) lies at the world origin.
  double x[3] = {0, 0, 0};
  const vtkIdType id = img->FindPoint(x);
  EXPECT_EQ(id, img->ComputePointId(std::array<int, 3>{1, 1, 1}.data()));
  auto* s = vtkUnsignedCharArray::SafeDownCast(img->GetPointData()->GetScalars());
  const std::uint8_t* d = s->GetPointer(0);
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 6; ++y)
      for (int xx = 0; xx < 7; ++xx) {
        const std::uint8_t got = d[(z * 6 + y) * 7 + xx];
        const bool border = z == 0 || z == 4 || y == 0 || y == 5 || xx == 0 || xx == 6;
        const std::uint8_t want = border ? 0 : p[((z - 1) * 4 + (y - 1)) * 5 + (xx - 1)];
        ASSERT_EQ(got, want) << z << "," << y << "," << xx;
      }
  // The static helpers agree with what went into VTK.
  const nd::Array padded = VoxelScene::_pad_label_volume_for_vtk(v);
  EXPECT_EQ(padded.shape(), (nd::Shape{5, 6, 7}));
  EXPECT_EQ(0, std::memcmp(padded.raw(), d, 5 * 6 * 7));
  const nd::Array flat = VoxelScene::_volume_to_vtk_flat(padded);
  EXPECT_EQ(flat.shape(), (nd::Shape{210}));
  EXPECT_TRUE(flat.shares_buffer(padded));
}

// ---- transfer functions ------------------------------------------------------------------------

TEST_F(SceneFixture, ColourFunctionGivesEachLabelItsRow) {
  scene.set_label_colormap(colour_table(256, 3));
  scene.set_label_volume(volume(2, 3, 4, 1));
  vtkColorTransferFunction* cf = scene.color_func();
  ASSERT_NE(cf, nullptr);
  // Two nodes a value: a flat step centred on each of 0..255.
  ASSERT_EQ(cf->GetSize(), 512);
  const double xs[] = {-0.45, 0.45, 0.55, 1.45};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(color_node(i)[0], xs[i], 1e-12);
  EXPECT_EQ(color_node(0), (std::vector<double>{-0.45, 0.0, 0.0, 0.0}));
  EXPECT_EQ(color_node(2), (std::vector<double>{0.55, 1.0, 128.0 / 255.0, 0.0}));
  EXPECT_DOUBLE_EQ(color_node(2)[2], 0.5019607843137255);
  EXPECT_EQ(color_node(3), (std::vector<double>{1.45, 1.0, 128.0 / 255.0, 0.0}));
  EXPECT_NEAR(color_node(510)[0], 254.55, 1e-12);
  EXPECT_EQ(color_node(511), (std::vector<double>{255.45, 255.0 / 255.0, 0.0, 254.0 / 255.0}));
  // The GPU mapper samples the function over its own range at the smallest node gap; that
  // table must stay within the 16384 texels every OpenGL offers, or it falls back to a coarser
  // one that gives labels their neighbour's colour.
  EXPECT_LE((cf->GetRange()[1] - cf->GetRange()[0]) / 0.1 + 1.0, 4096.0);
  EXPECT_TRUE(cf->GetClamping());
  EXPECT_EQ(cf->GetColorSpace(), VTK_CTF_RGB);
  // Label values are coloured by their own row around the value, never blended with a neighbour.
  for (const double x : {6.6, 7.0, 7.4}) {
    double rgb[3];
    cf->GetColor(x, rgb);
    EXPECT_DOUBLE_EQ(rgb[0], 7.0 / 255.0) << x;
    EXPECT_DOUBLE_EQ(rgb[1], 248.0 / 255.0) << x;
  }

  vtkPiecewiseFunction* of = scene.opacity_func();
  ASSERT_EQ(of->GetSize(), 4);
  const double op[4][2] = {{-0.45, 0.0}, {0.45, 0.0}, {0.55, 1.0}, {255.45, 1.0}};
  for (int i = 0; i < 4; ++i) {
    double n[4];
    of->GetNodeValue(i, n);
    EXPECT_DOUBLE_EQ(n[0], op[i][0]);
    EXPECT_DOUBLE_EQ(n[1], op[i][1]);
  }
  EXPECT_EQ(scene.volume_property()->GetInterpolationType(), VTK_NEAREST_INTERPOLATION);
  EXPECT_EQ(scene.volume_property()->GetDisableGradientOpacity(), 1);
}

TEST_F(SceneFixture, EveryLabelValueHasAColourAndValuesPastAShortTableGetTheirFallback) {
  // The functions cover every value an 8-bit map can hold (1..255) whatever the table's length;
  // a value the table does not reach is drawn in its fallback colour, not clamped to the last
  // row (which may be black) nor left outside the function.
  for (const std::int64_t rows : {std::int64_t{4}, std::int64_t{2}}) {
    SCOPED_TRACE(rows);
    nd::Array table = colour_table(rows);
    table.data<std::int64_t>()[(rows - 1) * 3] = 0;  // a black last row must not spread
    table.data<std::int64_t>()[(rows - 1) * 3 + 1] = 0;
    table.data<std::int64_t>()[(rows - 1) * 3 + 2] = 0;
    scene.set_label_colormap(table);
    scene.set_label_volume(volume(2, 2, 2, 250), false);
    ASSERT_EQ(scene.color_func()->GetSize(), 512);
    EXPECT_NEAR(color_node(511)[0], 255.45, 1e-12);
    for (const int v : {int(rows), 200, 250, 255}) {
      SCOPED_TRACE(v);
      const auto want = voxmark::core::fallback_label_color(v);
      double rgb[3];
      scene.color_func()->GetColor(v + 0.4, rgb);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], want[k] / 255.0, 1e-9);
      EXPECT_GT(std::max({rgb[0], rgb[1], rgb[2]}), 0.5) << "visible";
    }
    EXPECT_EQ(scene.opacity_func()->GetSize(), 4);
    EXPECT_DOUBLE_EQ(scene.opacity_func()->GetValue(250.0), 1.0);
    EXPECT_DOUBLE_EQ(scene.opacity_func()->GetValue(0.0), 0.0);
  }
}

TEST_F(SceneFixture, TheWindowsColourTableDrawsValuesWithoutACatalogueEntryVisibly) {
  // The window's table from the built-in catalogue (152 labels): value 250 has no entry.
  scene.set_label_colormap(voxmark::core::label_color_table(voxmark::core::_default_label_list()));
  scene.set_label_volume(volume(2, 2, 2, 250), false);
  for (const int v : {153, 200, 250, 255}) {
    SCOPED_TRACE(v);
    double rgb[3];
    scene.color_func()->GetColor(v, rgb);
    EXPECT_GT(std::max({rgb[0], rgb[1], rgb[2]}), 0.5) << "not black";
    EXPECT_DOUBLE_EQ(scene.opacity_func()->GetValue(v), 1.0);
  }
}

TEST_F(SceneFixture, FourColumnTableGivesTheSamePoints) {
  scene.set_label_colormap(colour_table(256, 3));
  scene.set_label_volume(volume(2, 2, 2, 1));
  std::vector<std::vector<double>> three;
  for (int i = 0; i < 512; ++i) three.push_back(color_node(i));
  scene.set_label_colormap(colour_table(256, 4));
  for (int i = 0; i < 512; ++i) ASSERT_EQ(color_node(i), three[i]) << i;
}

TEST_F(SceneFixture, BadColourTablesAreRefusedAndChangeNothing) {
  scene.set_label_colormap(colour_table());
  const nd::Array held = scene.colormap();
  const nd::Array bad[] = {nd::Array(nd::DType::f32, {256}), nd::Array(nd::DType::f32, {1, 3}),
                           nd::Array(nd::DType::f32, {256, 2}), nd::Array()};
  for (const auto& t : bad) EXPECT_THROW(scene.set_label_colormap(t), nd::ArrayError);
  EXPECT_TRUE(scene.colormap().shares_buffer(held));
  // An f32 table is held itself; any other is converted.
  nd::Array f32 = colour_table().astype(nd::DType::f32);
  scene.set_label_colormap(f32);
  EXPECT_TRUE(scene.colormap().shares_buffer(f32));
}

// ---- public operations: order, identity and in-place updates ----------------------------------

TEST_F(SceneFixture, EitherOrderOfTableAndVolumeBuildsTheScene) {
  scene.set_label_volume(volume(4, 5, 6, 2));
  EXPECT_EQ(scene.volume_actor(), nullptr);  // waiting for colours
  EXPECT_EQ(renderer->GetVolumes()->GetNumberOfItems(), 0);
  scene.set_label_colormap(colour_table());
  ASSERT_NE(scene.volume_actor(), nullptr);
  EXPECT_EQ(renderer->GetVolumes()->GetNumberOfItems(), 1);

  VoxelScene other(renderer, {});
  other.set_label_colormap(colour_table());
  EXPECT_EQ(other.volume_actor(), nullptr);  // only stored
}

TEST_F(SceneFixture, SameShapeUpdatesInPlaceAndKeepsTheCamera) {
  scene.set_label_colormap(colour_table());
  nd::Array a = volume(4, 5, 6, 1);
  scene.set_label_volume(a, true);
  EXPECT_TRUE(scene.label_volume().shares_buffer(a));  // the caller's map, not a copy
  // Held, so that a freed object's address cannot be handed out again and fake identity.
  vtkSmartPointer<vtkObjectBase> objs[] = {scene.vtk_image(), scene.vtk_image()->GetPointData()->GetScalars(),
                  scene.color_func(), scene.opacity_func(), scene.volume_property(),
                  scene.mapper(), scene.volume_actor()};
  vtkCamera* cam = renderer->GetActiveCamera();
  cam->Azimuth(30);  // the user turned the view
  double pos[3];
  cam->GetPosition(pos);

  nd::Array b = volume(4, 5, 6, 3);
  b.data<std::uint8_t>()[0] = 7;
  scene.set_label_volume(b, true);
  vtkObjectBase* after[] = {scene.vtk_image(), scene.vtk_image()->GetPointData()->GetScalars(),
                   scene.color_func(), scene.opacity_func(), scene.volume_property(),
                   scene.mapper(), scene.volume_actor()};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(objs[i], after[i]) << i;
  const auto* s = vtkUnsignedCharArray::SafeDownCast(scene.vtk_image()->GetPointData()->GetScalars());
  EXPECT_EQ(s->GetValue(0), 0);                // border
  EXPECT_EQ(s->GetValue((1 * 7 + 1) * 8 + 1), 7);  // voxel (0, 0, 0)
  EXPECT_EQ(s->GetValue((1 * 7 + 1) * 8 + 2), 3);
  double pos2[3];
  cam->GetPosition(pos2);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(pos[i], pos2[i]);

  // Another shape: every object of the chain is new.
  scene.set_label_volume(volume(4, 5, 7, 1));
  EXPECT_NE(scene.vtk_image(), objs[0]);
  EXPECT_NE(scene.volume_actor(), objs[6]);
  EXPECT_NE(scene.mapper(), objs[5]);
  EXPECT_EQ(renderer->GetVolumes()->GetNumberOfItems(), 1);
}

TEST_F(SceneFixture, ColourChangeOnlyReplacesFunctionPoints) {
  scene.set_label_colormap(colour_table());
  scene.set_label_volume(volume(3, 3, 3, 1));
  vtkVolume* actor = scene.volume_actor();
  vtkColorTransferFunction* cf = scene.color_func();
  nd::Array t = colour_table();
  t.data<std::int64_t>()[3 * 1 + 2] = 255;  // label 1 gets blue
  scene.set_label_colormap(t);
  EXPECT_EQ(scene.volume_actor(), actor);
  EXPECT_EQ(scene.color_func(), cf);
  EXPECT_DOUBLE_EQ(color_node(2)[3], 1.0);
}

TEST_F(SceneFixture, EmptyingAndWrongRanks) {
  scene.set_label_colormap(colour_table());
  scene.set_label_volume(volume(3, 3, 3, 1));
  const nd::Array wrong[] = {nd::Array(nd::DType::u8, {3, 3}), nd::Array(nd::DType::u8, {2, 3, 3, 3}),
                             nd::Array()};
  for (const auto& w : wrong) {
    scene.set_label_volume(volume(3, 3, 3, 1));
    ASSERT_NE(scene.volume_actor(), nullptr);
    scene.set_label_volume(w);
    EXPECT_EQ(scene.volume_actor(), nullptr);
    EXPECT_EQ(scene.vtk_image(), nullptr);
    EXPECT_FALSE(scene.label_volume().valid());
    EXPECT_FALSE(scene.volume_shape().has_value());
    EXPECT_EQ(renderer->GetVolumes()->GetNumberOfItems(), 0);
  }
  scene.clear();
  scene.clear();  // twice: still empty, no error
  EXPECT_TRUE(scene.colormap().valid());  // the table stays
  // The same shape after a clear rebuilds from scratch.
  scene.set_label_volume(volume(3, 3, 3, 1));
  EXPECT_NE(scene.volume_actor(), nullptr);
}

TEST_F(SceneFixture, OtherElementTypesAreCastAndDegenerateShapesStayEmpty) {
  scene.set_label_colormap(colour_table());
  nd::Array f = nd::Array::full<float>({2, 2, 2}, 2.0f);
  scene.set_label_volume(f);
  EXPECT_EQ(scene.label_volume().dtype(), nd::DType::u8);
  ASSERT_NE(scene.vtk_image(), nullptr);
  // Zero frames or columns: no scale, the scene stays empty, the next valid volume builds.
  for (const nd::Shape& s : {nd::Shape{0, 4, 4}, nd::Shape{4, 4, 0}}) {
    scene.set_label_volume(nd::Array(nd::DType::u8, s));
    EXPECT_EQ(scene.volume_actor(), nullptr);
    EXPECT_EQ(scene.vtk_image(), nullptr);
    const Vec3 fp = scene._volume_focal_point();
    EXPECT_TRUE(std::isfinite(fp[0]) && std::isfinite(fp[2]));
  }
  // Wider than a VTK image can be (its dimensions are ints): refused before any copy; the
  // array only claims its size, nothing of it is read.
  auto byte = std::make_shared<std::uint8_t>(0);
  scene.set_label_volume(nd::Array::adopt(nd::DType::u8, {1, 1, std::int64_t{1} << 31}, byte, byte.get()));
  EXPECT_EQ(scene.volume_actor(), nullptr);
  EXPECT_EQ(scene.vtk_image(), nullptr);
  // Zero rows is built and shows nothing.
  scene.set_label_volume(nd::Array(nd::DType::u8, {4, 0, 4}));
  ASSERT_NE(scene.volume_actor(), nullptr);
  scene.set_label_volume(volume(2, 2, 2, 1));
  EXPECT_NE(scene.volume_actor(), nullptr);
}

TEST_F(SceneFixture, InPlaceUpdateRebuildsWhenTheImageCannotTakeTheValues) {
  scene.set_label_colormap(colour_table());
  // Scalars of another type, or none at all: never written through, the scene is rebuilt.
  for (int variant = 0; variant < 2; ++variant) {
    scene.set_label_volume(volume(3, 4, 5, 1));
    vtkSmartPointer<vtkImageData> img = scene.vtk_image();
    if (variant == 0) {
      vtkNew<vtkFloatArray> foreign;
      foreign->SetNumberOfTuples(img->GetNumberOfPoints());
      img->GetPointData()->SetScalars(foreign);
    } else {
      img->GetPointData()->SetScalars(nullptr);
    }
    scene.set_label_volume(volume(3, 4, 5, 2));
    ASSERT_NE(scene.vtk_image(), nullptr);
    EXPECT_NE(scene.vtk_image(), img);
    auto* s = vtkUnsignedCharArray::SafeDownCast(scene.vtk_image()->GetPointData()->GetScalars());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetValue((1 * 6 + 1) * 7 + 1), 2);
  }
}

// ---- mappers --------------------------------------------------------------------------------

TEST_F(SceneFixture, MapperChoiceAndSampling) {
  scene.set_label_colormap(colour_table());
  scene.set_label_volume(volume(2, 2, 2, 1));
  EXPECT_NE(vtkGPUVolumeRayCastMapper::SafeDownCast(scene.mapper()), nullptr);  // the default

  scene.set_mapper_override(VoxelScene::MapperKind::Smart);
  scene.set_label_volume(volume(2, 2, 5, 1));
  auto* smart = vtkSmartVolumeMapper::SafeDownCast(scene.mapper());
  ASSERT_NE(smart, nullptr);
  EXPECT_FALSE(smart->GetAutoAdjustSampleDistances());
  EXPECT_FLOAT_EQ(smart->GetSampleDistance(), voxmark::FULL_SAMPLE_DISTANCE);
  EXPECT_EQ(smart->GetRequestedRenderMode(), vtkSmartVolumeMapper::DefaultRenderMode);

  scene.set_mapper_override(VoxelScene::MapperKind::Gpu);
  scene.set_label_volume(volume(2, 2, 3, 1));
  auto* gpu = vtkGPUVolumeRayCastMapper::SafeDownCast(scene.mapper());
  ASSERT_NE(gpu, nullptr);
  EXPECT_FALSE(gpu->GetAutoAdjustSampleDistances());
  EXPECT_FLOAT_EQ(gpu->GetSampleDistance(), voxmark::FULL_SAMPLE_DISTANCE);
  EXPECT_FLOAT_EQ(gpu->GetImageSampleDistance(), 1.0f);
  EXPECT_FLOAT_EQ(gpu->GetMinimumImageSampleDistance(), 1.0f);
  EXPECT_FLOAT_EQ(gpu->GetMaximumImageSampleDistance(), 1.0f);

  scene.set_mapper_override(VoxelScene::MapperKind::FixedPoint);
  scene.set_label_volume(volume(2, 2, 4, 1));
  auto* fixed = vtkFixedPointVolumeRayCastMapper::SafeDownCast(scene.mapper());
  ASSERT_NE(fixed, nullptr);
  EXPECT_FALSE(fixed->GetAutoAdjustSampleDistances());
  EXPECT_FLOAT_EQ(fixed->GetImageSampleDistance(), 1.0f);
}

TEST_F(SceneFixture, InteractiveSamplingIsCoarserAndFullSamplingReturnsForEveryMapper) {
  scene.set_label_colormap(colour_table());
  const std::pair<const char*, VoxelScene::MapperKind> kinds[] = {
      {"smart", VoxelScene::MapperKind::Smart},
      {"GPU", VoxelScene::MapperKind::Gpu},
      {"fixed point", VoxelScene::MapperKind::FixedPoint}};
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    scene.set_mapper_override(kind);
    scene.set_interactive(false);
    scene.set_label_volume(volume(3, 4, 5, 1));
    EXPECT_EQ(scene.mapper_sampling(), kFullSampling);
    scene.set_interactive(true);
    // 400 x 300 window: 400 / 100 rays across = one ray per 4 x 4 pixels.
    EXPECT_EQ(scene.mapper_sampling(), std::make_pair(2.0f, 4.0f));
    // A mapper made while interacting starts coarse too.
    scene.set_label_volume(volume(3, 4, 6, 1));
    EXPECT_EQ(scene.mapper_sampling(), std::make_pair(2.0f, 4.0f));
    // Refined: every pixel, a longer step than full quality.
    scene.set_quality(VoxelScene::Quality::Refined);
    EXPECT_FALSE(scene.interactive());
    EXPECT_EQ(scene.mapper_sampling(), std::make_pair(voxmark::REFINED_SAMPLE_DISTANCE, 1.0f));
    scene.set_interactive(false);
    EXPECT_EQ(scene.mapper_sampling(), kFullSampling);
  }
  // The smart mapper never adjusts its sampling by itself, interacting or not.
  scene.set_mapper_override(VoxelScene::MapperKind::Smart);
  scene.set_label_volume(volume(3, 4, 7, 1));
  auto* smart = vtkSmartVolumeMapper::SafeDownCast(scene.mapper());
  ASSERT_NE(smart, nullptr);
  EXPECT_FALSE(smart->GetInteractiveAdjustSampleDistances());
  EXPECT_FALSE(smart->GetAutoAdjustSampleDistances());
}

TEST_F(SceneFixture, FrameUpdatesCopyOnlyTheListedFramesIntoTheShownImage) {
  constexpr std::int64_t F = 4, R = 3, C = 5;
  scene.set_label_colormap(colour_table());
  nd::Array v = volume(F, R, C);
  scene.set_label_volume(v);
  vtkVolume* actor = scene.volume_actor();
  vtkImageData* img = scene.vtk_image();
  auto value_at = [&](std::int64_t f, std::int64_t r, std::int64_t c) {
    auto* s = vtkUnsignedCharArray::SafeDownCast(scene.vtk_image()->GetPointData()->GetScalars());
    return s->GetValue(((f + 1) * (R + 2) + (r + 1)) * (C + 2) + (c + 1));
  };
  // Frames 1 and 3 change; only 1 is listed, with indices outside the volume.
  auto* p = v.data<std::uint8_t>();
  std::fill(p + 1 * R * C, p + 2 * R * C, std::uint8_t{7});
  std::fill(p + 3 * R * C, p + 4 * R * C, std::uint8_t{9});
  const int before = renders;
  EXPECT_EQ(scene.update_label_frames(v, {1, -1, F}), 1);
  EXPECT_EQ(renders, before + 1);
  EXPECT_EQ(scene.volume_actor(), actor);  // same chain, same image
  EXPECT_EQ(scene.vtk_image(), img);
  for (std::int64_t r = 0; r < R; ++r)
    for (std::int64_t c = 0; c < C; ++c) {
      EXPECT_EQ(value_at(1, r, c), 7);
      EXPECT_EQ(value_at(3, r, c), 0);  // not listed: not copied
    }
  // The copied frame keeps its zero border.
  auto* s = vtkUnsignedCharArray::SafeDownCast(img->GetPointData()->GetScalars());
  for (std::int64_t y = 0; y < R + 2; ++y)
    for (std::int64_t x = 0; x < C + 2; ++x) {
      const bool border = y == 0 || y == R + 1 || x == 0 || x == C + 1;
      ASSERT_EQ(s->GetValue((2 * (R + 2) + y) * (C + 2) + x), border ? 0 : 7) << y << "," << x;
    }

  // Another shape is a whole update.
  EXPECT_EQ(scene.update_label_frames(volume(2, R, C, 3), {0}), 0);
  ASSERT_NE(scene.vtk_image(), nullptr);
  EXPECT_EQ(scene.vtk_image()->GetDimensions()[2], 4);
  EXPECT_EQ(value_at(1, 0, 0), 3);
}

TEST_F(SceneFixture, AMapNobodyPaintedIsNotReadNorDrawnUntilItsFramesChange) {
  // 8 MiB: the array library maps it from the system, and it costs nothing until touched.
  constexpr std::int64_t F = 32, R = 256, C = 1024;
  scene.set_label_colormap(colour_table());
  nd::Array v(nd::DType::u8, {F, R, C});
  scene.set_label_volume(v, true);
  EXPECT_EQ(residentBytes(v), 0u) << "the view read the map";
  vtkVolume* actor = scene.volume_actor();
  ASSERT_NE(actor, nullptr);
  EXPECT_TRUE(scene.clip_box().empty());
  EXPECT_FALSE(actor->GetVisibility()) << "nothing to draw: the image is not to be loaded into a texture";
  auto value_at = [&](std::int64_t f, std::int64_t r, std::int64_t c) {
    auto* s = vtkUnsignedCharArray::SafeDownCast(scene.vtk_image()->GetPointData()->GetScalars());
    return s->GetValue(((f + 1) * (R + 2) + (r + 1)) * (C + 2) + (c + 1));
  };
  // The camera frames the image all the same.
  double b[6];
  scene.vtk_image()->GetBounds(b);
  const double* focal = renderer->GetActiveCamera()->GetFocalPoint();
  EXPECT_NEAR(focal[0], (b[0] + b[1]) / 2, 1e-6);
  EXPECT_NEAR(focal[1], (b[2] + b[3]) / 2, 1e-6);
  EXPECT_NEAR(focal[2], (b[4] + b[5]) / 2, 1e-6);

  // A stroke on frame 3: copied, drawn, and the other frames still not read.
  v.data<std::uint8_t>()[(3 * R + 100) * C + 500] = 1;
  EXPECT_EQ(scene.update_label_frames(v, {3}), 1);
  EXPECT_TRUE(actor->GetVisibility());
  EXPECT_FALSE(scene.clip_box().empty());
  EXPECT_EQ(value_at(3, 100, 500), 1);
  EXPECT_LE(residentBytes(v), std::size_t(4) << 20);

  // In place, another map nobody painted: the values shown go, and it is not read either.
  nd::Array w(nd::DType::u8, {F, R, C});
  scene.set_label_volume(w);
  EXPECT_EQ(scene.volume_actor(), actor);
  EXPECT_FALSE(actor->GetVisibility());
  EXPECT_EQ(value_at(3, 100, 500), 0);
  EXPECT_EQ(residentBytes(w), 0u);
  // And back: the painted map is shown again, its painted frames read and no others.
  const std::size_t painted = residentBytes(v);
  scene.set_label_volume(v);
  EXPECT_TRUE(actor->GetVisibility());
  EXPECT_EQ(value_at(3, 100, 500), 1);
  EXPECT_LE(residentBytes(v), std::max(painted, std::size_t(2) << 20));
}

TEST_F(SceneFixture, SwitchedInPlaceToAMapPaintedInSomeFramesTheImageHoldsThatMapAlone) {
  const SmallPagesOnly smallPages;
  view3d_test::PartlyPaintedMaps maps = view3d_test::partly_painted_maps();
  const std::int64_t R = maps.a.dim(1), C = maps.a.dim(2);
  for (std::int64_t f : maps.only_a) ASSERT_TRUE(maps.b.sub(f).untouched()) << "frame " << f;
  scene.set_label_colormap(colour_table());
  scene.set_label_volume(maps.a, true);
  vtkImageData* image = scene.vtk_image();
  ASSERT_NE(image, nullptr);
  auto shown = [&] {
    auto* s = vtkUnsignedCharArray::SafeDownCast(scene.vtk_image()->GetPointData()->GetScalars());
    return std::vector<std::uint8_t>(s->GetPointer(0), s->GetPointer(0) + s->GetNumberOfValues());
  };
  // What each map holds, from a second pair made alike: reading the maps shown would touch
  // every page of theirs.
  const view3d_test::PartlyPaintedMaps alike = view3d_test::partly_painted_maps();
  const std::vector<std::uint8_t> a = view3d_test::padded_values(alike.a), b = view3d_test::padded_values(alike.b);
  EXPECT_EQ(view3d_test::differing_frames(shown(), a, R, C), std::vector<std::int64_t>{});
  // In place, and back: each time the image holds the map shown and nothing of the other, in
  // the frames the other painted alone too.
  for (int round = 0; round < 2; ++round) {
    scene.set_label_volume(maps.b);
    EXPECT_EQ(scene.vtk_image(), image) << "not switched in place";
    EXPECT_EQ(view3d_test::differing_frames(shown(), b, R, C), std::vector<std::int64_t>{}) << "showing B";
    scene.set_label_volume(maps.a);
    EXPECT_EQ(view3d_test::differing_frames(shown(), a, R, C), std::vector<std::int64_t>{}) << "showing A";
  }
  scene.set_label_volume(maps.b);
  for (std::int64_t f : maps.only_a) EXPECT_TRUE(maps.b.sub(f).untouched()) << "the view read frame " << f;
  const VoxelScene::LabelBox box = VoxelScene::volume_label_box(alike.b);
  EXPECT_EQ(box.lo, (std::array<std::int64_t, 3>{4, 0, 240}));
  EXPECT_EQ(box.hi, (std::array<std::int64_t, 3>{20, R, 360}));
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_LE(scene.clip_box().lo[axis], box.lo[axis]);
    EXPECT_GE(scene.clip_box().hi[axis], box.hi[axis]);
  }
}

TEST(VoxelSceneMappers, TheMapperFlagsChooseGpuThenSmartThenFixedPoint) {
  struct Case {
    bool smart, gpu;
    const char* mapper_class;
  };
  const Case cases[] = {{true, true, "vtkGPUVolumeRayCastMapper"},
                        {true, false, "vtkSmartVolumeMapper"},
                        {false, true, "vtkGPUVolumeRayCastMapper"},
                        {false, false, "vtkFixedPointVolumeRayCastMapper"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mapper_class);
    vtkNew<vtkGenericOpenGLRenderWindow> window;
    auto renderer = vtkSmartPointer<vtkRenderer>::New();
    window->AddRenderer(renderer);
    voxmark::View3dFlags flags;
    flags.VTK_AVAILABLE = true;
    flags.HAS_SMART_MAPPER = k.smart;
    flags.HAS_GPU_MAPPER = k.gpu;
    VoxelScene scene(renderer, [] {}, flags);
    scene.set_label_colormap(colour_table());
    scene.set_label_volume(volume(2, 2, 2, 1));
    ASSERT_NE(scene.mapper(), nullptr);
    // The GPU mapper is an abstract class: what is made is its OpenGL implementation.
    EXPECT_TRUE(scene.mapper()->IsA(k.mapper_class)) << scene.mapper()->GetClassName();
    if (!k.smart || k.gpu) { EXPECT_EQ(vtkSmartVolumeMapper::SafeDownCast(scene.mapper()), nullptr); }
  }
}

// ---- lighting ---------------------------------------------------------------------------------

TEST_F(SceneFixture, LightingModesPlaceTheirRigsAboutTheFocalPoint) {
  struct Case { const char* mode; std::size_t n; double ambient; Vec3 first_offset; double first_intensity; };
  const Case cases[] = {{"Headlight", 1, 0.15, {0, 0, 1}, 1.0},
                        {"Three Lights", 3, 0.15, {500, 300, 500}, 0.8},
                        {"Ambient", 1, 1.0, {0, 0, 500}, 0.1},
                        {"Studio", 4, 0.12, {400, 400, 500}, 0.7}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    for (int twice = 0; twice < 2; ++twice) scene._on_3d_mode_changed(k.mode);
    EXPECT_EQ(scene.light_mode(), k.mode);
    const auto ls = lights();
    ASSERT_EQ(ls.size(), k.n);  // applying a mode twice never accumulates lights
    EXPECT_TRUE(ls[0]->LightTypeIsSceneLight());
    for (int i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(ls[0]->GetPosition()[i], k.first_offset[i]);  // focal point (0,0,0)
      EXPECT_DOUBLE_EQ(ls[0]->GetFocalPoint()[i], 0.0);
      EXPECT_DOUBLE_EQ(renderer->GetAmbient()[i], k.ambient);
    }
    EXPECT_DOUBLE_EQ(ls[0]->GetIntensity(), k.first_intensity);
  }
  // The last Studio light and an off-table text.
  EXPECT_DOUBLE_EQ(lights()[3]->GetDiffuseColor()[2], 0.95);
  scene._on_3d_mode_changed("studio");
  EXPECT_EQ(scene.light_mode(), "studio");
  EXPECT_TRUE(lights().empty());
  EXPECT_DOUBLE_EQ(renderer->GetAmbient()[0], 0.12);  // left as it was
}

TEST_F(SceneFixture, FocalPointBeforeAndAfterTheImageExists) {
  scene.set_label_volume(volume(100, 50, 500));  // no table yet: shape only
  Vec3 f = scene._volume_focal_point();
  EXPECT_EQ(f, (Vec3{250.0, 25.0, 250.0}));
  scene.set_label_colormap(colour_table());
  f = scene._volume_focal_point();
  EXPECT_EQ(f, (Vec3{249.5, 24.5, 247.5}));
  scene._on_3d_mode_changed("Headlight");
  const auto ls = lights();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_DOUBLE_EQ(ls[0]->GetPosition()[2], 247.5 + 249.5);
  scene.clear();
  EXPECT_EQ(scene._volume_focal_point(), (Vec3{0.0, 0.0, 0.0}));
}

TEST_F(SceneFixture, AmbientIsFlatAndOtherModesArePhong) {
  scene.set_label_colormap(colour_table());
  scene.set_label_volume(volume(3, 3, 3, 1));
  vtkVolumeProperty* p = scene.volume_property();
  EXPECT_TRUE(p->GetShade());  // Studio after construction
  EXPECT_DOUBLE_EQ(p->GetSpecularPower(), 16.0);
  EXPECT_DOUBLE_EQ(p->GetScalarOpacityUnitDistance(), 0.5);
  p->SetSpecularPower(3.0);
  scene._on_3d_mode_changed("Ambient");
  EXPECT_FALSE(p->GetShade());
  EXPECT_DOUBLE_EQ(p->GetAmbient(), 1.0);
  EXPECT_DOUBLE_EQ(p->GetDiffuse(), 0.0);
  EXPECT_DOUBLE_EQ(p->GetSpecular(), 0.0);
  EXPECT_DOUBLE_EQ(p->GetSpecularPower(), 3.0);  // untouched while flat
  // Every transfer-function refresh re-applies the mode's shading.
  scene.set_label_volume(volume(3, 3, 3, 2));
  EXPECT_FALSE(p->GetShade());
  // A rebuild during "Ambient" keeps the new property's own defaults for power and distance.
  scene.set_label_volume(volume(3, 3, 4, 2));
  EXPECT_FALSE(scene.volume_property()->GetShade());
  EXPECT_DOUBLE_EQ(scene.volume_property()->GetSpecularPower(), vtkNew<vtkVolumeProperty>()->GetSpecularPower());
  scene._on_3d_mode_changed("Studio");
  p = scene.volume_property();
  EXPECT_TRUE(p->GetShade());
  EXPECT_DOUBLE_EQ(p->GetAmbient(), 0.35);
  EXPECT_DOUBLE_EQ(p->GetDiffuse(), 0.7);
  EXPECT_DOUBLE_EQ(p->GetSpecular(), 0.3);
}

// ---- camera -----------------------------------------------------------------------------------

TEST_F(SceneFixture, DefaultCameraLooksDownZWithUpAlongMinusX) {
  // Empty scene: only a screen-space reset, the view-up is not forced.
  vtkCamera* cam = renderer->GetActiveCamera();
  cam->SetViewUp(0, 1, 0);
  const int before = renders;
  scene.reset_camera();
  EXPECT_EQ(renders, before + 1);
  EXPECT_DOUBLE_EQ(cam->GetViewUp()[1], 1.0);

  scene.set_label_colormap(colour_table());
  scene.set_label_volume(volume(10, 20, 30, 1), true);
  const double* fp = cam->GetFocalPoint();
  EXPECT_NEAR(fp[0], 14.5, 1e-9);  // centre of the padded image: (-1 + 30) / 2
  EXPECT_NEAR(fp[1], 9.5, 1e-9);
  EXPECT_NEAR(fp[2], 13.5, 1e-9);  // spacing 3 along z: (-3 + 30) / 2
  const double* up = cam->GetViewUp();
  EXPECT_NEAR(up[0], -1.0, 1e-9);
  EXPECT_NEAR(up[1], 0.0, 1e-9);
  const double* dop = cam->GetDirectionOfProjection();
  EXPECT_NEAR(dop[2], -1.0, 1e-9);

  // The user turns the view; reset gives back the same camera.
  double pos[3];
  cam->GetPosition(pos);
  cam->Azimuth(40);
  cam->Elevation(25);
  cam->Dolly(1.7);
  scene.reset_camera();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(cam->GetPosition()[i], pos[i], 1e-6);
  EXPECT_NEAR(cam->GetViewUp()[0], -1.0, 1e-9);
}

TEST(VoxelSceneInert, WithoutARendererEverythingIsStoredAndNothingDrawn) {
  int renders = 0;
  VoxelScene scene(nullptr, [&] { ++renders; });
  EXPECT_FALSE(scene.flags().VTK_AVAILABLE);
  scene.set_label_colormap(colour_table());
  nd::Array v = volume(2, 3, 4, 1);
  scene.set_label_volume(v, true);
  EXPECT_TRUE(scene.label_volume().shares_buffer(v));
  EXPECT_EQ(scene.volume_shape(), (voxmark::VolumeShape{2, 3, 4}));
  scene._on_3d_mode_changed("Ambient");
  EXPECT_EQ(scene.light_mode(), "Studio");  // not remembered without a renderer
  scene.reset_camera();
  scene.clear();
  EXPECT_EQ(scene.volume_actor(), nullptr);
  EXPECT_EQ(renders, 0);
}

TEST(VoxelSceneCamera, DefaultCameraBeforeTheWidgetHasASizeStaysUsable) {
  // A dock not shown yet: the render window has no size when the first volume arrives.
  vtkNew<vtkGenericOpenGLRenderWindow> window;
  auto renderer = vtkSmartPointer<vtkRenderer>::New();
  window->AddRenderer(renderer);
  VoxelScene scene(renderer, [] {});
  scene.set_label_colormap(colour_table());
  scene.set_label_volume(volume(10, 20, 30, 1), true);
  vtkCamera* cam = renderer->GetActiveCamera();
  EXPECT_TRUE(std::isfinite(cam->GetViewAngle()));
  EXPECT_DOUBLE_EQ(cam->GetViewAngle(), 30.0);
  EXPECT_NEAR(cam->GetFocalPoint()[0], 14.5, 1e-9);
  EXPECT_NEAR(cam->GetViewUp()[0], -1.0, 1e-9);
  EXPECT_GT(cam->GetPosition()[2], 13.5 + 20.0);  // in front of the volume, looking down z
}

TEST(LabelBox, HoldsExactlyTheNonzeroVoxels) {
  // Rows of 21 bytes: the word-wise search must find labels in the tail past the last whole
  // word, at both ends of a row and in rows far apart.
  constexpr std::int64_t F = 3, R = 5, C = 21;
  struct Case {
    const char* name;
    std::vector<std::array<std::int64_t, 3>> voxels;
    VoxelScene::LabelBox want;
  };
  const std::vector<Case> cases = {
      {"no labels", {}, {}},
      {"one voxel", {{1, 2, 3}}, {{1, 2, 3}, {2, 3, 4}}},
      {"first and last voxel", {{0, 0, 0}, {2, 4, 20}}, {{0, 0, 0}, {3, 5, 21}}},
      {"last column only", {{2, 1, 20}, {2, 3, 20}}, {{2, 1, 20}, {3, 4, 21}}},
      {"a later row reaches further right", {{0, 0, 2}, {0, 4, 9}, {0, 2, 17}}, {{0, 0, 2}, {1, 5, 18}}},
      {"a later row reaches further left", {{1, 1, 12}, {1, 3, 0}}, {{1, 1, 0}, {2, 4, 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nd::Array v(nd::DType::u8, {F, R, C});
    for (const auto& p : c.voxels) v.view<std::uint8_t, 3>()(p[0], p[1], p[2]) = 7;
    const VoxelScene::LabelBox got = VoxelScene::volume_label_box(v);
    EXPECT_EQ(got.empty(), c.voxels.empty());
    if (!c.voxels.empty()) {
      EXPECT_EQ(got.lo, c.want.lo);
      EXPECT_EQ(got.hi, c.want.hi);
    }
  }
}

}  // namespace test_voxel_scene
