#include "zolvix_ext_voxmark/ui/view3d/voxel_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <vtk_glew.h>

#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkColorTransferFunction.h>
#include <vtkEncodedGradientShader.h>
#include <vtkFixedPointVolumeRayCastMapper.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkImageData.h>
#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkObjectFactory.h>
#include <vtkOpenGLGPUVolumeRayCastMapper.h>
#include <vtkPiecewiseFunction.h>
#include <vtkPlane.h>
#include <vtkPlaneCollection.h>
#include <vtkPointData.h>
#include <vtkRenderer.h>
#include <vtkShaderProperty.h>
#include <vtkSmartVolumeMapper.h>
#include <vtkTextureObject.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeInputHelper.h>
#include <vtkVolumeProperty.h>
#include <vtkVolumeTexture.h>

#include "common/guard.h"
#include "common/logging.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"

VOXMARK_LOGGER(lcVoxelSceneView, "zolvix_ext_voxmark.VoxelSceneView")

namespace voxmark {

namespace {

struct RigLight {
  Vec3 offset;
  double intensity;
  Vec3 color;
};

// Scene lights of the lighting modes, placed relative to the volume's focal point.
const RigLight kThreeLights[] = {
    {{500, 300, 500}, 0.8, {1.0, 1.0, 1.0}},
    {{-400, 200, 300}, 0.4, {0.95, 0.95, 1.0}},
    {{0, -300, -400}, 0.5, {1.0, 1.0, 1.0}},
};
const RigLight kAmbientLights[] = {
    {{0, 0, 500}, 0.1, {1.0, 1.0, 1.0}},
};
const RigLight kStudioLights[] = {
    {{400, 400, 500}, 0.7, {1.0, 0.95, 0.9}},
    {{-350, 100, 300}, 0.35, {0.85, 0.9, 1.0}},
    {{0, -250, -350}, 0.45, {1.0, 1.0, 1.0}},
    {{0, 500, 200}, 0.25, {1.0, 1.0, 0.95}},
};

bool finite3(const double* v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

static_assert(LABEL_STEP_TOP == core::kMaxLabelValue, "the 3-D view colours every 8-bit label value");

// Shading of samples without a normal.
//
// Phong shading takes its normal from the gradient of the label values (central differences
// over the neighbouring voxels). A label one voxel thick - a stroke painted on a single B-scan,
// seen face on - has the same value (0) on both sides across its thickness, so its samples
// have no gradient and no normal, and the mappers light them with nothing: the face draws
// black and only its rim, where the in-plane gradient exists, shows the label's colour. Such a
// sample is treated as a surface facing the viewer instead, which is what it is when seen face
// on, and it then carries its label's colour like the face of a thicker label.

// The GPU ray caster (also behind the smart mapper): its lighting code sets a zero normal to
// the zero vector. The replacement makes it the eye-space direction towards the viewer; it is
// applied to the generated fragment shader after VTK's own substitutions.
constexpr const char* kZeroNormalGlsl = "normal = vec3(0.0, 0.0, 0.0);";
constexpr const char* kZeroNormalTowardsViewerGlsl = "normal = vec3(0.0, 0.0, 1.0);";

// The GPU ray caster reads an 8-bit label v from its texture as v / 255 (OpenGL's normalised
// bytes), but scales it into the lookup tables as if it were v / 256. The lookup then drifts by
// v / 255 of a value: label 114 came out halfway to label 115's colour, and the drift grew with
// the map's top value. Scaling the texture value by 255 / 256 first gives every label its own
// place in the tables.
constexpr const char* kLabelScalarGlsl = "scalar.r = scalar.r * in_volume_scale[0].r + in_volume_bias[0].r;";
constexpr const char* kLabelScalarExactGlsl =
    "scalar.r = scalar.r * (255.0 / 256.0) * in_volume_scale[0].r + in_volume_bias[0].r;";

// The fixed-point ray caster shades a zero normal with a diffuse share of its own (zero by
// default, so black). 0.7 lights it like a surface turned about 45 degrees from the light.
constexpr float kZeroNormalDiffuse = 0.7f;

class LabelFixedPointMapper : public vtkFixedPointVolumeRayCastMapper {
 public:
  static LabelFixedPointMapper* New();
  vtkTypeMacro(LabelFixedPointMapper, vtkFixedPointVolumeRayCastMapper);

 protected:
  LabelFixedPointMapper() { GradientShader->SetZeroNormalDiffuseIntensity(kZeroNormalDiffuse); }
};
vtkStandardNewMacro(LabelFixedPointMapper);

// The smart mapper with access to the GPU mapper it renders through, whose image sampling
// the smart mapper itself does not offer.
class LabelSmartVolumeMapper : public vtkSmartVolumeMapper {
 public:
  static LabelSmartVolumeMapper* New();
  vtkTypeMacro(LabelSmartVolumeMapper, vtkSmartVolumeMapper);
  vtkGPUVolumeRayCastMapper* gpu_mapper() { return GPUMapper; }

 protected:
  LabelSmartVolumeMapper() = default;
};
vtkStandardNewMacro(LabelSmartVolumeMapper);

// The padded image's values while the label texture is fed from the map: as many as the image
// has points, but no memory behind them. The GPU ray caster makes its texture from them: it asks
// for their range (every 8-bit value: the texture's values map onto the colour and opacity
// tables through it, so any label fits) and hands their address, null, to OpenGL, which then
// makes the texture at its size without reading anything. Nothing else reads them: the scene
// uses this only with that mapper, and sends the texture its values itself.
class FedLabelScalars : public vtkUnsignedCharArray {
 public:
  static FedLabelScalars* New();
  vtkTypeMacro(FedLabelScalars, vtkUnsignedCharArray);
  void set_count(vtkIdType n) {
    SetNumberOfComponents(1);
    SetArray(nullptr, n, 1);
  }

 protected:
  FedLabelScalars() = default;
  static void full_range(double range[2]) {
    range[0] = 0.0;
    range[1] = static_cast<double>(LABEL_STEP_TOP);
  }
  void ComputeRange(double range[2], int) override { full_range(range); }
  void ComputeFiniteRange(double range[2], int) override { full_range(range); }
  bool ComputeScalarRange(double* ranges) override {
    full_range(ranges);
    return true;
  }
  bool ComputeVectorRange(double range[2]) override {
    full_range(range);
    return true;
  }
  bool ComputeFiniteScalarRange(double* ranges) override {
    full_range(ranges);
    return true;
  }
  bool ComputeFiniteVectorRange(double range[2]) override {
    full_range(range);
    return true;
  }
};
vtkStandardNewMacro(FedLabelScalars);

// The GPU ray caster, telling the scene when it is about to draw the volume and when it drew
// it: the moment to send frames to the label texture is inside the render, after the texture
// is made and before the rays read it.
class LabelGpuMapper : public vtkOpenGLGPUVolumeRayCastMapper {
 public:
  static LabelGpuMapper* New();
  vtkTypeMacro(LabelGpuMapper, vtkOpenGLGPUVolumeRayCastMapper);
  VoxelScene* scene = nullptr;  // set while the scene uses this mapper
  void ReleaseGraphicsResources(vtkWindow* window) override {
    if (VoxelScene* s = scene) s->volume_textures_released();
    Superclass::ReleaseGraphicsResources(window);
  }

 protected:
  LabelGpuMapper() = default;
  void GPURender(vtkRenderer* ren, vtkVolume* vol) override {
    if (VoxelScene* s = scene)
      common::guarded(lcVoxelSceneView(), "Sending frames to the 3D label texture",
                      [&] { s->before_volume_render(ren, vol); });
    Superclass::GPURender(ren, vol);
    if (VoxelScene* s = scene)
      common::guarded(lcVoxelSceneView(), "Checking the 3D label texture", [&] { s->after_volume_render(); });
  }
};
vtkStandardNewMacro(LabelGpuMapper);

// Gives `scalars` (one component) `n` zeroed values of its own, freed with it. calloc takes a
// large block straight from the system: its pages cost no memory until they are written, so the
// image of a map nobody painted costs nothing, and the values it replaces go with their memory.
void give_zeroed_values(vtkUnsignedCharArray* scalars, std::int64_t n) {
  const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
  auto* values = static_cast<unsigned char*>(std::calloc(bytes, 1));
  if (!values) throw std::bad_alloc();
  scalars->SetNumberOfComponents(1);
  scalars->SetArray(values, n, 0, vtkAbstractArray::VTK_DATA_ARRAY_FREE);
}

}  // namespace

View3dFlags probe_volume_mappers() {
  static const View3dFlags flags = [] {
    View3dFlags f;
    f.VTK_AVAILABLE = true;
    vtkSmartPointer<vtkSmartVolumeMapper> smart;
    smart.TakeReference(vtkSmartVolumeMapper::New());
    f.HAS_SMART_MAPPER = smart != nullptr;
    // Abstract class: New() returns the OpenGL override, or null when none is registered.
    vtkSmartPointer<vtkGPUVolumeRayCastMapper> gpu;
    gpu.TakeReference(vtkGPUVolumeRayCastMapper::New());
    f.HAS_GPU_MAPPER = gpu != nullptr;
    return f;
  }();
  return flags;
}

VoxelScene::VoxelScene(vtkSmartPointer<vtkRenderer> renderer, RenderFn render,
                       std::optional<View3dFlags> flags)
    : vtk_render_(std::move(renderer)), render_(std::move(render)) {
  if (flags) {
    flags_ = *flags;
  } else if (vtk_render_) {
    flags_ = probe_volume_mappers();
  }
  observe_renderer();
}

VoxelScene::~VoxelScene() {
  // The renderer may outlive the scene, and draw its volume once more.
  if (auto* gpu = LabelGpuMapper::SafeDownCast(_mapper)) gpu->scene = nullptr;
  forget_renderer();
}

void VoxelScene::set_feed_texture_from_map(bool feed) {
  if (feed == feed_texture_from_map_) return;
  feed_texture_from_map_ = feed;
  // The image of a shown volume holds the map, or not, as the setting says.
  if (_volume_actor) _rebuild_volume(false);
}

void VoxelScene::attach_renderer(vtkSmartPointer<vtkRenderer> renderer, RenderFn render) {
  forget_renderer();
  vtk_render_ = std::move(renderer);
  render_ = std::move(render);
  flags_ = vtk_render_ ? probe_volume_mappers() : View3dFlags{};
  observe_renderer();
}

void VoxelScene::observe_renderer() {
  if (!vtk_render_) return;
  // Every render starts with the renderer's StartEvent (the frames waiting for the label
  // texture are sent by the ray caster itself, see LabelGpuMapper).
  vtkNew<vtkCallbackCommand> start;
  start->SetClientData(this);
  start->SetCallback([](vtkObject*, unsigned long, void* client, void*) {
    auto* self = static_cast<VoxelScene*>(client);
    qCDebug(lcVoxelSceneView, "3D frame at %s quality",
            self->quality_ == Quality::Full ? "full" : self->quality_ == Quality::Refined ? "refined" : "interactive");
  });
  render_start_observer_ = vtk_render_->AddObserver(vtkCommand::StartEvent, start);
}

void VoxelScene::forget_renderer() {
  if (vtk_render_ && render_start_observer_) vtk_render_->RemoveObserver(render_start_observer_);
  render_start_observer_ = 0;
  texture_slices_pending_.clear();
}

// ---- public operations ------------------------------------------------------------------------

void VoxelScene::check_colormap(const nd::Array& colormap) {
  colormap.require(2, "label colour table");
  if (colormap.dim(0) < 2 || colormap.dim(1) < 3)
    throw nd::ArrayError("label colour table of shape " + nd::shape_str(colormap.shape()) +
                         ": needs at least 2 rows (label 0 and label 1) of red, green and blue");
}

void VoxelScene::set_label_colormap(const nd::Array& colormap) {
  check_colormap(colormap);
  _colormap = colormap.dtype() == nd::DType::f32 ? colormap : colormap.astype(nd::DType::f32);
  if (_volume_actor) {
    _apply_transfer_functions();
    _render_3d_view();
  } else if (_label_volume.valid()) {
    _rebuild_volume(false);
  }
}

void VoxelScene::set_label_volume(const nd::Array& label_volume, bool reset_camera) {
  // Checked before any conversion so that a wrong rank never costs a copy.
  if (!label_volume.valid() || label_volume.ndim() != 3) {
    _label_volume = nd::Array();
    _volume_shape.reset();
    _rebuild_volume(false);
    return;
  }
  nd::Array volume =
      label_volume.dtype() == nd::DType::u8 ? label_volume : label_volume.astype(nd::DType::u8);
  const VolumeShape shape{volume.dim(0), volume.dim(1), volume.dim(2)};
  const std::optional<VolumeShape> prev_shape = _volume_shape;
  _label_volume = volume;
  const bool can_update_in_place = _volume_actor && _vtk_image && _mapper &&
                                   prev_shape && *prev_shape == shape && _colormap.valid();
  _volume_shape = shape;
  if (can_update_in_place)
    _update_scalars_in_place(volume);
  else
    _rebuild_volume(reset_camera);
}

std::int64_t VoxelScene::update_label_frames(const nd::Array& label_volume,
                                             const std::vector<std::int64_t>& frames) {
  const bool same_shape = label_volume.valid() && label_volume.ndim() == 3 && _volume_shape &&
                          *_volume_shape == VolumeShape{label_volume.dim(0), label_volume.dim(1),
                                                        label_volume.dim(2)};
  auto* scalars = _vtk_image ? vtkUnsignedCharArray::SafeDownCast(_vtk_image->GetPointData()->GetScalars())
                             : nullptr;
  if (!same_shape || !_volume_actor || !_mapper || !scalars || !_colormap.valid()) {
    set_label_volume(label_volume);
    return 0;
  }
  const nd::Array volume =
      label_volume.dtype() == nd::DType::u8 ? label_volume : label_volume.astype(nd::DType::u8);
  const std::int64_t nframes = volume.dim(0), rows = volume.dim(1), cols = volume.dim(2);
  const std::int64_t p = VOLUME_EDGE_PAD;
  if (scalars->GetNumberOfComponents() != 1 ||
      scalars->GetNumberOfTuples() != (nframes + 2 * p) * (rows + 2 * p) * (cols + 2 * p)) {
    _rebuild_volume(false);
    return 0;
  }
  _label_volume = volume;
  const std::uint8_t* src = volume.data<std::uint8_t>();
  LabelBox edited;
  std::int64_t copied = 0;
  if (texture_fed_) {
    // The frames go to the texture alone, padded from the map at the next render; the image
    // holds no values to write.
    for (std::int64_t f : frames) {
      if (f < 0 || f >= nframes) continue;
      edited.add(frame_label_box(src + f * rows * cols, f, rows, cols));
      texture_slices_pending_.push_back(static_cast<int>(f + p));
      ++copied;
    }
    std::sort(texture_slices_pending_.begin(), texture_slices_pending_.end());
    texture_slices_pending_.erase(std::unique(texture_slices_pending_.begin(), texture_slices_pending_.end()),
                                  texture_slices_pending_.end());
    _grow_clip_box(edited);
    _render_3d_view();
    return copied;
  }
  // Only frames whose values lie in the range the texture was loaded with can be sent alone:
  // the ray caster maps texture values to colours through that range.
  vtkVolumeTexture* texture = loaded_label_texture();
  const double lo = texture ? texture->ScalarRange[0][0] : 0.0, hi = texture ? texture->ScalarRange[0][1] : 0.0;
  bool slices_only = texture != nullptr && lo <= 0.0;  // the zero border of every frame
  std::vector<int> slices;
  for (std::int64_t f : frames) {
    if (f < 0 || f >= nframes) continue;
    pad_frame_into(src, f, rows, cols, scalars->GetPointer(0));
    edited.add(frame_label_box(src + f * rows * cols, f, rows, cols));
    ++copied;
    if (slices_only) {
      const std::uint8_t* in = src + f * rows * cols;
      std::uint8_t top = 0;
      for (std::int64_t i = 0; i < rows * cols; ++i) top = in[i] > top ? in[i] : top;
      slices_only = static_cast<double>(top) <= hi;
      slices.push_back(static_cast<int>(f + p));
    }
  }
  _grow_clip_box(edited);
  if (slices_only) {
    texture_slices_pending_.insert(texture_slices_pending_.end(), slices.begin(), slices.end());
    std::sort(texture_slices_pending_.begin(), texture_slices_pending_.end());
    texture_slices_pending_.erase(std::unique(texture_slices_pending_.begin(), texture_slices_pending_.end()),
                                  texture_slices_pending_.end());
  } else {
    // The whole texture is loaded again from the image at the next render.
    texture_slices_pending_.clear();
    scalars->Modified();
    _vtk_image->Modified();
    _volume_actor->Modified();
  }
  _render_3d_view();
  return copied;
}

// ---- the clip box --------------------------------------------------------------------------
// Labels usually fill a small part of the volume (a band of depths, a few strokes), and the
// ray caster has no empty-space skipping: every ray marches through the whole box of the
// image. Clipping the rays to the box of the labels gives the same picture for a fraction of
// the steps (a whole-volume frame at 500x1024x500 takes about a second with software OpenGL).

void VoxelScene::LabelBox::add(const LabelBox& other) {
  if (other.empty()) return;
  if (empty()) {
    *this = other;
    return;
  }
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::min(lo[a], other.lo[a]);
    hi[a] = std::max(hi[a], other.hi[a]);
  }
}

namespace {

// Index of the first nonzero byte of [p, p + n), or n.
std::int64_t first_nonzero(const std::uint8_t* p, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) break;
  }
  for (; i < n; ++i)
    if (p[i]) return i;
  return n;
}

// Index of the last nonzero byte of [p, p + n), or -1.
std::int64_t last_nonzero(const std::uint8_t* p, std::int64_t n) {
  std::int64_t i = n;
  for (; i >= 8; i -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i - 8, 8);
    if (w) break;
  }
  for (; i > 0; --i)
    if (p[i - 1]) return i - 1;
  return -1;
}

}  // namespace

VoxelScene::LabelBox VoxelScene::frame_label_box(const std::uint8_t* frame, std::int64_t f, std::int64_t rows,
                                                 std::int64_t cols) {
  LabelBox box;
  std::int64_t r0 = -1, r1 = -1, c0 = cols, c1 = -1;
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = frame + r * cols;
    const std::int64_t first = first_nonzero(row, cols);
    if (first == cols) continue;  // the whole row is zero
    if (r0 < 0) r0 = r;
    r1 = r;
    c0 = std::min(c0, first);
    // Only columns past the last one found so far can widen the range.
    const std::int64_t start = std::max(c1 + 1, first);
    if (start < cols) {
      const std::int64_t last = last_nonzero(row + start, cols - start);
      if (last >= 0) c1 = start + last;
    }
  }
  if (r0 < 0) return box;
  box.lo = {f, r0, c0};
  box.hi = {f + 1, r1 + 1, c1 + 1};
  return box;
}

VoxelScene::LabelBox VoxelScene::volume_label_box(const nd::Array& volume) {
  LabelBox box;
  if (!volume.valid() || volume.ndim() != 3 || volume.dtype() != nd::DType::u8) return box;
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), cols = volume.dim(2);
  const std::uint8_t* src = volume.data<std::uint8_t>();
  // Frames whose memory was never touched hold no label, and are not read.
  const std::vector<bool> untouched = volume.untouched_subs();
  for (std::int64_t f = 0; f < frames; ++f)
    if (!untouched[static_cast<std::size_t>(f)]) box.add(frame_label_box(src + f * rows * cols, f, rows, cols));
  return box;
}

void VoxelScene::_grow_clip_box(const LabelBox& box) {
  if (box.empty()) return;
  LabelBox grown = clip_box_;
  grown.add(box);
  _set_clip_box(grown);
}

void VoxelScene::_set_clip_box(const LabelBox& box) {
  LabelBox clip;
  if (!box.empty() && _volume_shape) {
    // Whole blocks of CLIP_BLOCK voxels: a stroke that stays within them changes nothing.
    for (int a = 0; a < 3; ++a) {
      clip.lo[a] = box.lo[a] / CLIP_BLOCK * CLIP_BLOCK;
      clip.hi[a] = std::min((box.hi[a] + CLIP_BLOCK - 1) / CLIP_BLOCK * CLIP_BLOCK, (*_volume_shape)[a]);
    }
  }
  if (clip == clip_box_ && _mapper && _mapper->GetClippingPlanes()) return;
  clip_box_ = clip;
  _apply_clip_box();
}

void VoxelScene::_apply_volume_visibility() {
  // With no label there is nothing to draw; hidden, the volume's image is not loaded into a
  // texture either (which reads all of it: a pass over the map's size, and for the image of a
  // map nobody painted, the memory of every page read). The camera still frames the image.
  // A texture fed from the map reads no image: the volume stays drawn (see _apply_clip_box),
  // so that the texture is made and the shaders are built before the first label comes (they
  // took seconds with software OpenGL when the first stroke waited for them).
  if (_volume_actor) _volume_actor->SetVisibility(clip_box_.empty() && !texture_fed_ ? 0 : 1);
}

void VoxelScene::_apply_clip_box() {
  _apply_volume_visibility();
  if (!_mapper || !_vtk_image) return;
  double spacing[3];
  _vtk_image->GetSpacing(spacing);
  // VTK's x, y, z are the columns, rows and frames; unpadded voxel i sits at i * spacing. The
  // rays keep one voxel beyond the labels on each side, where the shading's gradients look.
  const int axis_of[3] = {2, 1, 0};
  // Without labels, a fed texture is drawn through its first block of voxels, all zeros: the
  // rays run the same shaders and read the same texture as with labels, and show nothing.
  LabelBox box = clip_box_;
  const bool primer = box.empty() && texture_fed_ && _volume_shape;
  if (primer)
    for (int a = 0; a < 3; ++a) box.hi[a] = std::min<std::int64_t>(CLIP_BLOCK, (*_volume_shape)[a]);
  auto planes = vtkSmartPointer<vtkPlaneCollection>::New();
  for (int x = 0; x < 3; ++x) {
    const int a = axis_of[x];
    double lo = static_cast<double>(box.lo[a] - 1) * spacing[x];
    double hi = static_cast<double>(box.hi[a]) * spacing[x];
    if (box.empty()) std::swap(lo, hi);  // planes that keep nothing
    double normal[3] = {0.0, 0.0, 0.0}, origin[3] = {0.0, 0.0, 0.0};
    vtkNew<vtkPlane> low, high;
    normal[x] = 1.0;
    origin[x] = lo;
    low->SetNormal(normal);
    low->SetOrigin(origin);
    normal[x] = -1.0;
    origin[x] = hi;
    high->SetNormal(normal);
    high->SetOrigin(origin);
    planes->AddItem(low);
    planes->AddItem(high);
  }
  _mapper->SetClippingPlanes(planes);
}

vtkVolumeTexture* VoxelScene::loaded_label_texture() const {
  vtkVolumeTexture* texture = current_label_texture();
  if (!texture) return nullptr;
  // Loaded after the image last changed as a whole; else a whole load is due anyway.
  const vtkMTimeType changed = std::max(_vtk_image->GetMTime(), _vtk_image->GetPointData()->GetScalars()->GetMTime());
  if (texture->UploadTime.GetMTime() < changed) return nullptr;
  return texture;
}

namespace {

// The texture object of `texture`'s one block, when it is the 3-D texture of one 8-bit
// component and the size `dims` (x, y, z) that frames can be sent to; else null.
vtkTextureObject* label_texture_object(vtkVolumeTexture* texture, const int dims[3]) {
  vtkVolumeTexture::VolumeBlock* block = texture ? texture->GetCurrentBlock() : nullptr;
  vtkTextureObject* object = block ? block->TextureObject : nullptr;
  if (!object || object->GetHandle() == 0 || object->GetTarget() != GL_TEXTURE_3D ||
      object->GetComponents() != 1 || object->GetVTKDataType() != VTK_UNSIGNED_CHAR ||
      object->GetWidth() != static_cast<unsigned>(dims[0]) ||
      object->GetHeight() != static_cast<unsigned>(dims[1]) ||
      object->GetDepth() != static_cast<unsigned>(dims[2]))
    return nullptr;
  return object;
}

// Binds `object` for glTexSubImage3D from client memory with rows of any length, and puts the
// unpack state back afterwards.
class TextureUpload {
 public:
  explicit TextureUpload(vtkTextureObject* object) : object_(object) {
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment_);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer_);
    if (unpack_buffer_) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows of the padded image are any number of bytes
    object_->Activate();
  }
  ~TextureUpload() {
    object_->Deactivate();
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
    if (unpack_buffer_) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer_));
  }
  TextureUpload(const TextureUpload&) = delete;
  TextureUpload& operator=(const TextureUpload&) = delete;

 private:
  vtkTextureObject* object_;
  GLint alignment_ = 4, unpack_buffer_ = 0;
};

}  // namespace

void VoxelScene::upload_pending_slices() {
  if (texture_slices_pending_.empty()) return;
  const std::vector<int> slices = std::move(texture_slices_pending_);
  texture_slices_pending_.clear();
  auto* scalars = _vtk_image ? vtkUnsignedCharArray::SafeDownCast(_vtk_image->GetPointData()->GetScalars())
                             : nullptr;
  if (!scalars) return;  // the image went: nothing of it is shown
  int dims[3];
  _vtk_image->GetDimensions(dims);
  vtkTextureObject* object = label_texture_object(loaded_label_texture(), dims);
  if (!object) {
    // Not the texture the frames were meant for (released, reloaded or of another layout):
    // the whole image is loaded in this render instead.
    scalars->Modified();
    _vtk_image->Modified();
    return;
  }
  const TextureUpload upload(object);
  const std::uint8_t* base = scalars->GetPointer(0);
  const std::int64_t plane = static_cast<std::int64_t>(dims[0]) * dims[1];
  // Runs of neighbouring frames go in one call.
  for (std::size_t i = 0; i < slices.size();) {
    std::size_t j = i + 1;
    while (j < slices.size() && slices[j] == slices[j - 1] + 1) ++j;
    const int z0 = slices[i], n = static_cast<int>(j - i);
    if (z0 >= 0 && z0 + n <= dims[2])
      glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, z0, dims[0], dims[1], n, GL_RED, GL_UNSIGNED_BYTE,
                      base + z0 * plane);
    i = j;
  }
  texture_slice_uploads_ += static_cast<std::int64_t>(slices.size());
}

vtkVolumeTexture* VoxelScene::current_label_texture() const {
  auto* gpu = vtkOpenGLGPUVolumeRayCastMapper::SafeDownCast(_mapper);
  if (!gpu || !_vtk_image || gpu->AssembledInputs.size() != 1) return nullptr;
  vtkVolumeTexture* texture = gpu->AssembledInputs.begin()->second.Texture;
  vtkDataArray* scalars = _vtk_image->GetPointData()->GetScalars();
  if (!texture || !scalars || texture->GetLoadedScalars() != scalars) return nullptr;
  // Let go of since it was loaded: its block names a texture object that is freed.
  if (texture->UploadTime.GetMTime() <= textures_released_.GetMTime()) return nullptr;
  // One block holding the whole image (a volume too large for one texture is streamed in
  // blocks, each loaded at every render anyway).
  const auto& parts = texture->GetPartitions();
  if (parts[0] != 1 || parts[1] != 1 || parts[2] != 1) return nullptr;
  return texture;
}

void VoxelScene::before_volume_render(vtkRenderer* renderer, vtkVolume* volume) {
  if (!texture_fed_) {
    upload_pending_slices();
    return;
  }
  auto* gpu = vtkOpenGLGPUVolumeRayCastMapper::SafeDownCast(_mapper);
  vtkDataArray* scalars = _vtk_image ? _vtk_image->GetPointData()->GetScalars() : nullptr;
  if (!gpu || !scalars) return;
  vtkVolumeTexture* texture = current_label_texture();
  if (!texture || texture->UploadTime.GetMTime() < std::max(_vtk_image->GetMTime(), scalars->GetMTime())) {
    // Makes the texture, which is due (the first render of this image): at the image's size,
    // from no values (see FedLabelScalars). The ray caster finds it made when it looks.
    if (!gpu->PreLoadData(renderer, volume)) {
      qCWarning(lcVoxelSceneView, "The 3D label texture could not be made");
      return;
    }
    texture = current_label_texture();
    if (!texture) return;
  }
  const vtkMTimeType loaded = texture->UploadTime.GetMTime();
  if (loaded != fed_texture_loaded_) {
    // A new texture holds nothing yet: every plane, the zero border too.
    fed_texture_loaded_ = loaded;
    texture_fill_all_ = true;
  }
  std::vector<int> planes;
  const bool whole = texture_fill_all_;
  if (whole) {
    int dims[3];
    _vtk_image->GetDimensions(dims);
    planes.resize(static_cast<std::size_t>(dims[2]));
    for (int z = 0; z < dims[2]; ++z) planes[static_cast<std::size_t>(z)] = z;
  } else {
    planes = std::move(texture_slices_pending_);
  }
  texture_fill_all_ = false;
  texture_slices_pending_.clear();
  if (!planes.empty()) send_map_planes(texture, planes, whole);
}

void VoxelScene::after_volume_render() {
  if (!texture_fed_) return;
  vtkVolumeTexture* texture = current_label_texture();
  if (!texture || texture->UploadTime.GetMTime() == fed_texture_loaded_) return;
  // The ray caster made the texture again by itself (its graphics resources were made anew)
  // and drew it empty: it is filled, and drawn again, at once.
  texture_fill_all_ = true;
  _render_3d_view();
}

void VoxelScene::send_map_planes(vtkVolumeTexture* texture, const std::vector<int>& planes, bool whole) {
  int dims[3];
  _vtk_image->GetDimensions(dims);
  // A texture just made holds nothing known: no plane of it counts as zeros until it is sent.
  if (whole) texture_plane_zero_.clear();
  vtkTextureObject* object = label_texture_object(texture, dims);
  const nd::Array& map = _label_volume;
  if (!object || !map.valid() || map.ndim() != 3 || map.dtype() != nd::DType::u8 ||
      map.dim(2) + 2 * VOLUME_EDGE_PAD != dims[0] || map.dim(1) + 2 * VOLUME_EDGE_PAD != dims[1] ||
      map.dim(0) + 2 * VOLUME_EDGE_PAD != dims[2]) {
    qCWarning(lcVoxelSceneView, "The 3D label texture does not fit the label map; frames not sent");
    return;
  }
  // Each frame is padded from the map into one plane of scratch and sent from there; frames
  // nobody touched (and the border) are zeros, and the map's memory of them is not read.
  const std::int64_t rows = map.dim(1), cols = map.dim(2);
  const std::int64_t plane = static_cast<std::int64_t>(dims[0]) * dims[1];
  const std::vector<bool> untouched = map.untouched_subs();
  if (texture_plane_zero_.size() != static_cast<std::size_t>(dims[2]))
    texture_plane_zero_.assign(static_cast<std::size_t>(dims[2]), false);
  std::vector<std::uint8_t> frame;  // one padded plane, made at the first plane sent
  bool zeroed = true;
  std::optional<TextureUpload> upload;
  for (const int z : planes) {
    if (z < 0 || z >= dims[2]) continue;
    const std::int64_t f = z - VOLUME_EDGE_PAD;
    const bool zero = f < 0 || f >= map.dim(0) || untouched[static_cast<std::size_t>(f)];
    if (zero && texture_plane_zero_[static_cast<std::size_t>(z)]) continue;  // zeros already
    if (!upload) {
      upload.emplace(object);
      frame.assign(static_cast<std::size_t>(plane), 0);
    }
    if (zero) {
      if (!zeroed) std::fill(frame.begin(), frame.end(), std::uint8_t(0));
      zeroed = true;
    } else {
      pad_plane_into(map.data<std::uint8_t>() + f * rows * cols, rows, cols, frame.data());
      zeroed = false;
    }
    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, z, dims[0], dims[1], 1, GL_RED, GL_UNSIGNED_BYTE, frame.data());
    texture_plane_zero_[static_cast<std::size_t>(z)] = zero;  // recorded once sent
    ++texture_slice_uploads_;
  }
}

void VoxelScene::clear() { set_label_volume(nd::Array(), false); }

void VoxelScene::reset_camera() { _apply_default_3d_camera(); }

// ---- camera, render and lighting --------------------------------------------------------------

void VoxelScene::_render_3d_view() {
  if (!flags_.VTK_AVAILABLE || !render_) return;
  render_();
}

void VoxelScene::_apply_default_3d_camera() {
  if (!vtk_ready()) return;
  try {
    double b[6];
    vtk_render_->ComputeVisiblePropBounds(b);
    const auto empty = [](const double* v) { return v[0] > v[1] || v[2] > v[3] || v[4] > v[5]; };
    // A volume hidden while it holds no label frames the camera all the same.
    if (empty(b) && _volume_actor && _vtk_image) _vtk_image->GetBounds(b);
    if (empty(b)) {
      fit_camera_to_view();
      _render_3d_view();
      return;
    }
    for (double v : b)
      if (!std::isfinite(v)) throw std::runtime_error("the visible bounds are not finite");
    const double cx = (b[0] + b[1]) * 0.5, cy = (b[2] + b[3]) * 0.5, cz = (b[4] + b[5]) * 0.5;
    vtkCamera* cam = vtk_render_->GetActiveCamera();
    cam->SetRoll(0.0);
    cam->SetFocalPoint(cx, cy, cz);
    cam->SetPosition(cx, cy, cz + 1.0);
    cam->SetViewUp(-1.0, 0.0, 0.0);
    fit_camera_to_view(b);
    vtk_render_->Modified();
    // VTK reports no errors by exception: a camera that came out non-finite is treated as the
    // failure it is.
    if (!finite3(cam->GetPosition()) || !finite3(cam->GetFocalPoint()) ||
        !std::isfinite(cam->GetViewAngle()))
      throw std::runtime_error("the fitted camera is not finite");
    _render_3d_view();
  } catch (const std::exception& e) {
    qCWarning(lcVoxelSceneView, "Error applying default 3D camera: %s", e.what());
  }
}

void VoxelScene::fit_camera_to_view(const double* bounds) {
  // The screen-space fit measures the props in pixels; before the render widget has a size
  // (a dock not shown yet) it would divide by zero and leave a NaN view angle, so that no
  // later render shows anything. Then the fit keeps the direction and uses the bounding
  // sphere instead.
  const int* size = vtk_render_->GetRenderWindow() ? vtk_render_->GetSize() : nullptr;
  const bool sized = size && size[0] > 0 && size[1] > 0;
  if (bounds && sized)
    vtk_render_->ResetCameraScreenSpace(bounds);
  else if (bounds)
    vtk_render_->ResetCamera(bounds);
  else if (sized)
    vtk_render_->ResetCameraScreenSpace();
  else
    vtk_render_->ResetCamera();
}

Vec3 VoxelScene::_volume_focal_point() const {
  if (_vtk_image) {
    int dims[3];
    double spacing[3], origin[3];
    _vtk_image->GetDimensions(dims);
    _vtk_image->GetSpacing(spacing);
    _vtk_image->GetOrigin(origin);
    Vec3 p;
    for (int i = 0; i < 3; ++i) p[i] = origin[i] + (dims[i] - 1) * spacing[i] * 0.5;
    return p;
  }
  // A held shape without frames or columns has no scale: treated like no shape.
  if (!_volume_shape || (*_volume_shape)[0] <= 0 || (*_volume_shape)[2] <= 0) return {0.0, 0.0, 0.0};
  const auto [frames, rows, cols] = *_volume_shape;
  const double side = static_cast<double>(std::max(frames, cols));
  const double sx = side / static_cast<double>(cols), sz = side / static_cast<double>(frames);
  return {static_cast<double>(cols) * sx * 0.5, static_cast<double>(rows) * 0.5,
          static_cast<double>(frames) * sz * 0.5};
}

void VoxelScene::_add_scene_light(const Vec3& offset, double intensity, const Vec3& color) {
  const Vec3 f = _volume_focal_point();
  vtkNew<vtkLight> light;
  light->SetLightTypeToSceneLight();
  light->SetPosition(f[0] + offset[0], f[1] + offset[1], f[2] + offset[2]);
  light->SetFocalPoint(f[0], f[1], f[2]);
  light->SetIntensity(intensity);
  light->SetColor(color[0], color[1], color[2]);
  vtk_render_->AddLight(light);
}

void VoxelScene::_on_3d_mode_changed(const std::string& mode) {
  if (!vtk_ready()) return;
  _light_mode = mode;

  // Collected first, removed after: the collection is not walked while it shrinks.
  vtkLightCollection* lights = vtk_render_->GetLights();
  std::vector<vtkSmartPointer<vtkLight>> old;
  const int count = lights->GetNumberOfItems();
  lights->InitTraversal();
  for (int i = 0; i < count; ++i)
    if (vtkLight* l = lights->GetNextItem()) old.emplace_back(l);
  for (auto& l : old) vtk_render_->RemoveLight(l);

  auto add_all = [this](const auto& rig) {
    for (const RigLight& s : rig) _add_scene_light(s.offset, s.intensity, s.color);
  };
  if (mode == "Headlight") {
    const Vec3 f = _volume_focal_point();
    const double d = std::max({f[0], f[1], f[2], 1.0});
    _add_scene_light({0.0, 0.0, d}, 1.0, {1.0, 1.0, 1.0});
    vtk_render_->SetAmbient(0.15, 0.15, 0.15);
  } else if (mode == "Three Lights") {
    add_all(kThreeLights);
    vtk_render_->SetAmbient(0.15, 0.15, 0.15);
  } else if (mode == "Ambient") {
    add_all(kAmbientLights);
    vtk_render_->SetAmbient(1.0, 1.0, 1.0);
  } else if (mode == "Studio") {
    add_all(kStudioLights);
    vtk_render_->SetAmbient(0.12, 0.12, 0.12);
  }
  _apply_volume_phong_lighting(mode == "Ambient");
  vtk_render_->Modified();
  _render_3d_view();
}

void VoxelScene::_apply_volume_phong_lighting(bool flat) {
  if (!_volume_property) return;
  if (flat) {
    _volume_property->ShadeOff();
    _volume_property->SetAmbient(1.0);
    _volume_property->SetDiffuse(0.0);
    _volume_property->SetSpecular(0.0);
  } else {
    _volume_property->ShadeOn();
    _volume_property->SetAmbient(PHONG_AMBIENT);
    _volume_property->SetDiffuse(PHONG_DIFFUSE);
    _volume_property->SetSpecular(PHONG_SPECULAR);
    _volume_property->SetSpecularPower(PHONG_SPECULAR_POWER);
    _volume_property->SetScalarOpacityUnitDistance(PHONG_OPACITY_UNIT_DISTANCE);
  }
  _volume_property->SetDisableGradientOpacity(1);
  _volume_property->Modified();
}

// ---- rendering pipeline -----------------------------------------------------------------------

void VoxelScene::pad_frame_into(const std::uint8_t* src, std::int64_t frame, std::int64_t rows,
                                std::int64_t cols, std::uint8_t* dst) {
  const std::int64_t p = VOLUME_EDGE_PAD;
  pad_plane_into(src + frame * rows * cols, rows, cols, dst + (frame + p) * (cols + 2 * p) * (rows + 2 * p));
}

void VoxelScene::pad_plane_into(const std::uint8_t* in, std::int64_t rows, std::int64_t cols, std::uint8_t* out) {
  const std::int64_t p = VOLUME_EDGE_PAD;
  const std::int64_t pc = cols + 2 * p, pr = rows + 2 * p;
  std::memset(out, 0, static_cast<std::size_t>(pc * p));                     // top rows
  std::memset(out + (pr - p) * pc, 0, static_cast<std::size_t>(pc * p));     // bottom rows
  for (std::int64_t r = 0; r < rows; ++r) {
    std::uint8_t* o = out + (r + p) * pc;
    std::memset(o, 0, static_cast<std::size_t>(p));
    if (cols > 0) std::memcpy(o + p, in + r * cols, static_cast<std::size_t>(cols));
    std::memset(o + p + cols, 0, static_cast<std::size_t>(p));
  }
}

void VoxelScene::pad_into(const std::uint8_t* src, std::int64_t frames, std::int64_t rows,
                          std::int64_t cols, std::uint8_t* dst) {
  const std::int64_t p = VOLUME_EDGE_PAD;
  const std::int64_t plane = (cols + 2 * p) * (rows + 2 * p), pf = frames + 2 * p;
  // Border frames.
  std::memset(dst, 0, static_cast<std::size_t>(plane * p));
  std::memset(dst + (pf - p) * plane, 0, static_cast<std::size_t>(plane * p));
  // Plain copies, memory bound: one thread already runs at memory speed, and more threads
  // only lose when the machine is busy.
  for (std::int64_t f = 0; f < frames; ++f) pad_frame_into(src, f, rows, cols, dst);
}

void VoxelScene::pad_touched_into(const nd::Array& volume, std::uint8_t* dst, bool dst_zeroed) {
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), cols = volume.dim(2);
  const std::int64_t p = VOLUME_EDGE_PAD;
  const std::int64_t plane = (cols + 2 * p) * (rows + 2 * p), pf = frames + 2 * p;
  const std::vector<bool> untouched = volume.untouched_subs();
  if (!dst_zeroed) {
    std::memset(dst, 0, static_cast<std::size_t>(plane * p));
    std::memset(dst + (pf - p) * plane, 0, static_cast<std::size_t>(plane * p));
  }
  const std::uint8_t* src = volume.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f) {
    if (!untouched[static_cast<std::size_t>(f)])
      pad_frame_into(src, f, rows, cols, dst);
    else if (!dst_zeroed)
      std::memset(dst + (f + p) * plane, 0, static_cast<std::size_t>(plane));
  }
}

nd::Array VoxelScene::_pad_label_volume_for_vtk(const nd::Array& volume) {
  volume.require(3, "label volume");
  const nd::Array v = volume.dtype() == nd::DType::u8 ? volume : volume.astype(nd::DType::u8);
  const std::int64_t p = VOLUME_EDGE_PAD;
  nd::Array out(nd::DType::u8, {v.dim(0) + 2 * p, v.dim(1) + 2 * p, v.dim(2) + 2 * p});
  pad_into(v.data<std::uint8_t>(), v.dim(0), v.dim(1), v.dim(2), out.data<std::uint8_t>());
  return out;
}

nd::Array VoxelScene::_volume_to_vtk_flat(const nd::Array& volume) { return volume.reshape({-1}); }

vtkSmartPointer<vtkVolumeMapper> VoxelScene::_create_volume_mapper() const {
  // The GPU ray caster first: the smart mapper renders through that same ray caster when the
  // OpenGL back end offers it (always, once a render window exists), but its own per-frame work
  // makes each frame two to three times as slow with software OpenGL. It stays the choice
  // when there is no GPU mapper; the fixed-point ray caster is the last resort.
  MapperKind kind = MapperKind::FixedPoint;
  if (mapper_override_)
    kind = *mapper_override_;
  else if (flags_.HAS_GPU_MAPPER)
    kind = MapperKind::Gpu;
  else if (flags_.HAS_SMART_MAPPER)
    kind = MapperKind::Smart;
  vtkSmartPointer<vtkVolumeMapper> mapper;
  switch (kind) {
    case MapperKind::Smart: mapper.TakeReference(LabelSmartVolumeMapper::New()); break;
    // The OpenGL ray caster (what the object factory offers for the abstract class), with the
    // hooks that feed its label texture.
    case MapperKind::Gpu: mapper.TakeReference(LabelGpuMapper::New()); break;
    case MapperKind::FixedPoint: break;
  }
  if (!mapper) mapper.TakeReference(LabelFixedPointMapper::New());
  return mapper;
}

void VoxelScene::_configure_mapper_sampling(vtkVolumeMapper* mapper) const {
  float step = FULL_SAMPLE_DISTANCE, image_step = FULL_IMAGE_SAMPLE_DISTANCE;
  if (quality_ == Quality::Refined) step = REFINED_SAMPLE_DISTANCE;
  if (quality_ == Quality::Interactive) {
    step = INTERACTIVE_SAMPLE_DISTANCE;
    if (_vtk_image) {
      const double* b = _vtk_image->GetBounds();
      const double longest = std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]});
      step = std::max(step, static_cast<float>(longest / INTERACTIVE_STEPS_ACROSS));
    }
    const int* size = vtk_render_ && vtk_render_->GetRenderWindow() ? vtk_render_->GetSize() : nullptr;
    const int longest = size ? std::max(size[0], size[1]) : 0;
    image_step = static_cast<float>(std::clamp(longest / INTERACTIVE_RAYS_ACROSS, 2, 8));
  }
  auto image_sampling = [image_step](auto* m) {
    m->SetImageSampleDistance(image_step);
    m->SetMinimumImageSampleDistance(image_step);
    m->SetMaximumImageSampleDistance(image_step);
  };
  // Each class gets exactly the sampling calls it offers. Automatic sample distances stay off:
  // the quality is chosen here, not from the timing of earlier frames.
  if (auto* smart = vtkSmartVolumeMapper::SafeDownCast(mapper)) {
    // The smart mapper hands its ray step and automatic-sampling switches to its GPU mapper at
    // every render, and the image sampling is set on that mapper directly. Left to itself it
    // would also draw large volumes from a resampled low-resolution copy whenever the render
    // window asks for an interactive update rate: never, the view picks the quality itself.
    smart->SetInteractiveUpdateRate(1.0e10);
    smart->InteractiveAdjustSampleDistancesOff();
    smart->AutoAdjustSampleDistancesOff();
    smart->SetSampleDistance(step);
    if (flags_.HAS_SMART_MAPPER) smart->SetRequestedRenderModeToDefault();
    if (auto* ours = LabelSmartVolumeMapper::SafeDownCast(smart))
      if (vtkGPUVolumeRayCastMapper* gpu = ours->gpu_mapper()) image_sampling(gpu);
  } else if (auto* gpu = vtkGPUVolumeRayCastMapper::SafeDownCast(mapper)) {
    gpu->AutoAdjustSampleDistancesOff();
    gpu->SetSampleDistance(step);
    image_sampling(gpu);
  } else if (auto* fixed = vtkFixedPointVolumeRayCastMapper::SafeDownCast(mapper)) {
    fixed->AutoAdjustSampleDistancesOff();
    fixed->SetSampleDistance(step);
    image_sampling(fixed);
  }
}

void VoxelScene::set_quality(Quality quality) {
  quality_ = quality;
  if (_mapper) {
    _configure_mapper_sampling(_mapper);
    _mapper->Modified();
  }
}

std::pair<float, float> VoxelScene::mapper_sampling() const {
  if (auto* smart = vtkSmartVolumeMapper::SafeDownCast(_mapper)) {
    auto* ours = LabelSmartVolumeMapper::SafeDownCast(smart);
    vtkGPUVolumeRayCastMapper* gpu = ours ? ours->gpu_mapper() : nullptr;
    return {smart->GetSampleDistance(), gpu ? gpu->GetImageSampleDistance() : 0.0f};
  }
  if (auto* gpu = vtkGPUVolumeRayCastMapper::SafeDownCast(_mapper))
    return {gpu->GetSampleDistance(), gpu->GetImageSampleDistance()};
  if (auto* fixed = vtkFixedPointVolumeRayCastMapper::SafeDownCast(_mapper))
    return {fixed->GetSampleDistance(), fixed->GetImageSampleDistance()};
  return {0.0f, 0.0f};
}

void VoxelScene::_remove_volume_actor() {
  texture_slices_pending_.clear();
  texture_fed_ = false;  // the image goes with it
  texture_fill_all_ = false;
  fed_texture_loaded_ = 0;
  if (auto* gpu = LabelGpuMapper::SafeDownCast(_mapper)) gpu->scene = nullptr;
  if (_volume_actor && vtk_render_) vtk_render_->RemoveVolume(_volume_actor);
  _volume_actor = nullptr;
  _mapper = nullptr;
  _volume_property = nullptr;
  _color_func = nullptr;
  _opacity_func = nullptr;
}

void VoxelScene::set_suspended(bool suspended) {
  if (suspended == suspended_) return;
  suspended_ = suspended;
  if (suspended) {
    _remove_volume_actor();
    _vtk_image = nullptr;
    return;
  }
  const bool reset = reset_camera_on_resume_;
  reset_camera_on_resume_ = false;
  if (_label_volume.valid() && _colormap.valid()) _rebuild_volume(reset);
}

void VoxelScene::_rebuild_volume(bool reset_camera) {
  if (!vtk_ready()) return;
  if (suspended_) {
    // Built when the scene resumes, from what it holds then.
    reset_camera_on_resume_ = reset_camera_on_resume_ || reset_camera;
    return;
  }
  _remove_volume_actor();
  _vtk_image = nullptr;
  if (!_label_volume.valid() || !_colormap.valid()) {
    _render_3d_view();
    return;
  }
  const nd::Array& volume = _label_volume;  // uint8 and contiguous by construction
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), cols = volume.dim(2);
  _volume_shape = VolumeShape{frames, rows, cols};
  if (frames <= 0 || cols <= 0) {
    // No en-face scale exists for such a volume: the view stays empty until a valid one.
    qCWarning(lcVoxelSceneView, "Label volume of shape %s has no frames or no columns; "
              "the 3D view stays empty", nd::shape_str(volume.shape()).c_str());
    _render_3d_view();
    return;
  }
  constexpr std::int64_t kMaxExtent = std::numeric_limits<int>::max() - 2 * VOLUME_EDGE_PAD;
  if (frames > kMaxExtent || rows > kMaxExtent || cols > kMaxExtent) {
    // VTK image dimensions are ints.
    qCWarning(lcVoxelSceneView, "Label volume of shape %s is too large for a VTK image; "
              "the 3D view stays empty", nd::shape_str(volume.shape()).c_str());
    _render_3d_view();
    return;
  }
  const double side = static_cast<double>(std::max(frames, cols));
  const double spacing_x = side / static_cast<double>(cols);
  const double spacing_z = side / static_cast<double>(frames);
  const int pad = VOLUME_EDGE_PAD;

  auto image = vtkSmartPointer<vtkImageData>::New();
  image->SetDimensions(static_cast<int>(cols + 2 * pad), static_cast<int>(rows + 2 * pad),
                       static_cast<int>(frames + 2 * pad));
  image->SetSpacing(spacing_x, 1.0, spacing_z);
  image->SetOrigin(-pad * spacing_x, -pad * 1.0, -pad * spacing_z);

  vtkSmartPointer<vtkVolumeMapper> mapper = _create_volume_mapper();
  auto* gpu = LabelGpuMapper::SafeDownCast(mapper);
  if (gpu) gpu->scene = this;
  const std::int64_t points = (cols + 2 * pad) * (rows + 2 * pad) * (frames + 2 * pad);
  vtkSmartPointer<vtkUnsignedCharArray> scalars;
  texture_fed_ = feed_texture_from_map_ && gpu;
  if (texture_fed_) {
    // No values: the texture is made from none and fed from the map (see before_volume_render).
    auto fed = vtkSmartPointer<FedLabelScalars>::New();
    fed->set_count(points);
    scalars = fed;
    texture_fill_all_ = true;
    fed_texture_loaded_ = 0;
  } else {
    // The VTK array owns its values, which start as zeros; the map and its border are written
    // straight into them (the frames nobody touched leave them as they are, unread, unwritten).
    scalars = vtkSmartPointer<vtkUnsignedCharArray>::New();
    give_zeroed_values(scalars, points);
    pad_touched_into(volume, scalars->GetPointer(0), true);
  }
  clip_box_ = LabelBox{};
  scalars->SetName("labels");
  image->GetPointData()->SetScalars(scalars);
  _vtk_image = image;

  _color_func = vtkSmartPointer<vtkColorTransferFunction>::New();
  _opacity_func = vtkSmartPointer<vtkPiecewiseFunction>::New();

  auto property = vtkSmartPointer<vtkVolumeProperty>::New();
  property->SetColor(_color_func);
  property->SetScalarOpacity(_opacity_func);
  property->SetInterpolationTypeToNearest();
  property->SetDisableGradientOpacity(1);
  _volume_property = property;

  _apply_transfer_functions();

  mapper->SetInputData(image);
  _configure_mapper_sampling(mapper);
  _mapper = mapper;
  _set_clip_box(volume_label_box(volume));

  auto actor = vtkSmartPointer<vtkVolume>::New();
  _volume_actor = actor;
  _apply_volume_visibility();
  actor->SetMapper(mapper);
  actor->SetProperty(property);
  actor->GetShaderProperty()->AddFragmentShaderReplacement(kZeroNormalGlsl, false,
                                                           kZeroNormalTowardsViewerGlsl, true);
  actor->GetShaderProperty()->AddFragmentShaderReplacement(kLabelScalarGlsl, false,
                                                           kLabelScalarExactGlsl, true);
  vtk_render_->AddVolume(actor);

  _on_3d_mode_changed(_light_mode);
  if (reset_camera)
    _apply_default_3d_camera();
  else
    _render_3d_view();
}

void VoxelScene::_update_scalars_in_place(const nd::Array& volume) {
  if (!_vtk_image || !_mapper) {
    _rebuild_volume(false);
    return;
  }
  // The copy below writes into VTK's own memory: type, component count, tuple count and the
  // image's dimensions must all match the padded volume, else the scene is rebuilt.
  auto* scalars = vtkUnsignedCharArray::SafeDownCast(_vtk_image->GetPointData()->GetScalars());
  if (!scalars || scalars->GetNumberOfComponents() != 1 || volume.ndim() != 3 ||
      volume.dtype() != nd::DType::u8) {
    _rebuild_volume(false);
    return;
  }
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), cols = volume.dim(2);
  const std::int64_t p = VOLUME_EDGE_PAD;
  int dims[3];
  _vtk_image->GetDimensions(dims);
  const std::int64_t n = (frames + 2 * p) * (rows + 2 * p) * (cols + 2 * p);
  if (scalars->GetNumberOfTuples() != n || dims[0] != cols + 2 * p || dims[1] != rows + 2 * p ||
      dims[2] != frames + 2 * p) {
    _rebuild_volume(false);
    return;
  }
  if (_send_volume_to_fed_texture(volume)) return;
  if (volume.untouched()) {
    // A map nobody painted: fresh zeros instead of the values shown before; nothing of the map
    // is read, and the previous map's copy gives its memory back.
    give_zeroed_values(scalars, n);
  } else {
    pad_touched_into(volume, scalars->GetPointer(0), false);
  }
  _set_clip_box(volume_label_box(volume));
  texture_slices_pending_.clear();  // the whole image is loaded again
  scalars->Modified();
  _vtk_image->Modified();
  _mapper->SetInputData(_vtk_image);
  _mapper->Modified();
  _mapper->Update();
  _apply_transfer_functions();
  if (_volume_actor) _volume_actor->Modified();
  if (vtk_render_) vtk_render_->Modified();
  _render_3d_view();
}

bool VoxelScene::_send_volume_to_fed_texture(const nd::Array& volume) {
  // The texture covers every 8-bit value: every frame goes to it at the next render, padded
  // from the map one at a time (zeros for the frames nobody touched), and the map is never
  // held twice besides the texture. A texture not made yet gets them all when it is made.
  if (!texture_fed_) return false;
  const std::int64_t frames = volume.dim(0);
  texture_slices_pending_.clear();
  for (std::int64_t f = 0; f < frames; ++f) texture_slices_pending_.push_back(static_cast<int>(f + VOLUME_EDGE_PAD));
  _set_clip_box(volume_label_box(volume));
  _apply_transfer_functions();
  if (_volume_actor) _volume_actor->Modified();
  if (vtk_render_) vtk_render_->Modified();
  _render_3d_view();
  return true;
}

void VoxelScene::_apply_transfer_functions() {
  if (!_colormap.valid() || !_color_func || !_opacity_func) return;
  _apply_label_colormap();
  _apply_label_opacity();
  if (_volume_property) {
    _apply_volume_phong_lighting(_light_mode == "Ambient");
    _volume_property->Modified();
  }
  if (_mapper) _mapper->Update();
}

void VoxelScene::_apply_label_colormap() {
  if (!_color_func || !_colormap.valid()) return;
  _color_func->RemoveAllPoints();
  _color_func->SetColorSpaceToRGB();
  // The 3-D view holds 8-bit labels, so the function covers 0..255 whatever the table's length:
  // a value the table does not reach is drawn in its fallback colour, never left to the
  // function's clamped end.
  const std::int64_t rows = _colormap.dim(0);
  const std::int64_t ncols = _colormap.dim(1);
  const float* t = _colormap.data<float>();
  auto rgb = [&](std::int64_t row) -> Vec3 {
    if (row == 0) return {0.0, 0.0, 0.0};
    if (row >= rows) {
      const auto c = core::fallback_label_color(static_cast<int>(row));
      return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
    }
    const float* r = t + row * ncols;
    return {static_cast<double>(r[0]) / 255.0, static_cast<double>(r[1]) / 255.0,
            static_cast<double>(r[2]) / 255.0};
  };
  // Each value's colour is a flat step centred on the value itself. The GPU mapper samples the
  // function over the map's value range into a table as many entries wide as the range holds
  // node gaps, and looks a value up a texel or so off its place: a step that began at the value
  // (as it did) put the value on the ramp from its neighbour. The gap of 0.1 keeps that table
  // at most 4096 entries wide, within what every OpenGL offers: a wider one (the 0.001 gaps
  // asked for up to 262144) fell back to a coarser table and a warning.
  for (std::int64_t label_idx = 0; label_idx <= LABEL_STEP_TOP; ++label_idx) {
    const Vec3 c = rgb(label_idx);
    const double value = static_cast<double>(label_idx);
    _color_func->AddRGBPoint(value - LABEL_STEP_HALF_WIDTH, c[0], c[1], c[2]);
    _color_func->AddRGBPoint(value + LABEL_STEP_HALF_WIDTH, c[0], c[1], c[2]);
  }
  _color_func->Modified();
  if (_volume_property) _volume_property->SetInterpolationTypeToNearest();
}

void VoxelScene::_apply_label_opacity() {
  if (!_opacity_func) return;
  _opacity_func->RemoveAllPoints();
  // Label 0 is empty space, every other value opaque; the same range and steps as the colours.
  const double h = LABEL_STEP_HALF_WIDTH;
  _opacity_func->AddPoint(-h, 0.0);
  _opacity_func->AddPoint(h, 0.0);
  _opacity_func->AddPoint(1.0 - h, 1.0);
  _opacity_func->AddPoint(static_cast<double>(LABEL_STEP_TOP) + h, 1.0);
  _opacity_func->Modified();
}

}  // namespace voxmark
