#pragma once
// The scene behind the 3D label view, without any widget: the held label volume and colour
// table, the VTK chain that turns them into a volume actor (padded image, discrete colour and
// opacity functions, volume property, mapper, actor), the lighting modes and the default
// camera. The widget (VoxelSceneView) owns one scene and hands it its renderer and a render
// callback; a scene without a renderer is inert: it keeps what it is given and draws nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QLoggingCategory>

#include <vtkColorTransferFunction.h>
#include <vtkImageData.h>
#include <vtkPiecewiseFunction.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkTimeStamp.h>
#include <vtkVolume.h>
#include <vtkVolumeMapper.h>
#include <vtkVolumeProperty.h>

class vtkVolumeTexture;

#include "nd/array.h"

Q_DECLARE_LOGGING_CATEGORY(lcVoxelSceneView)

namespace voxmark {

// Module constants of the 3D label view.
inline constexpr double PHONG_AMBIENT = 0.35;                // volume ambient under Phong shading
inline constexpr double PHONG_DIFFUSE = 0.7;                 // diffuse coefficient
inline constexpr double PHONG_SPECULAR = 0.3;                // specular coefficient
inline constexpr double PHONG_SPECULAR_POWER = 16.0;         // specular power
inline constexpr double PHONG_OPACITY_UNIT_DISTANCE = 0.5;   // scalar opacity unit distance
inline constexpr int VOLUME_EDGE_PAD = 1;                    // zero border, voxels per face
/// The transfer functions give each label value 0..LABEL_STEP_TOP a flat step of its own,
/// [v - LABEL_STEP_HALF_WIDTH, v + LABEL_STEP_HALF_WIDTH]: the gap of 0.1 between steps makes
/// the GPU lookup table about 2600 entries (4096 texels) wide.
inline constexpr int LABEL_STEP_TOP = 255;
inline constexpr double LABEL_STEP_HALF_WIDTH = 0.45;

// Sampling of the volume mappers. Full quality is what a still picture ends up drawn with;
// interactive quality is used while the camera moves and right after an edit, and gives up
// detail for speed (software OpenGL ray-casts a 128 x 1024 x 512 label map at about one frame
// per second at full quality on a busy machine). Refined quality comes in between, once the
// camera or the edits pause: every pixel, at a longer ray step.
/// One step per voxel: the smallest voxel side is one world unit (the image spacing is 1
/// along the rows and along the longer of frames and columns, more along the other), and
/// nearest-voxel sampling makes a label constant over its voxel, so half-voxel steps showed
/// the same picture (about 1% of the pixels differed) at twice the cost.
inline constexpr float FULL_SAMPLE_DISTANCE = 1.0f;          // ray step, world units
inline constexpr float FULL_IMAGE_SAMPLE_DISTANCE = 1.0f;    // one ray per pixel
/// Refined quality: one ray per pixel at two voxels per step (about half the cost of full).
inline constexpr float REFINED_SAMPLE_DISTANCE = 2.0f;
/// While interacting the ray step is this, or longer for a large volume: at most
/// INTERACTIVE_STEPS_ACROSS steps along the longest side of the image.
inline constexpr float INTERACTIVE_SAMPLE_DISTANCE = 2.0f;
inline constexpr int INTERACTIVE_STEPS_ACROSS = 256;
/// While interacting, one ray per block of pixels such that the longer side of the view
/// gets about this many rays (the block is 2 to 8 pixels wide).
inline constexpr int INTERACTIVE_RAYS_ACROSS = 100;
/// The rays are clipped to the labels' box, widened to multiples of this many voxels.
inline constexpr std::int64_t CLIP_BLOCK = 8;

/// What the process can render with, decided once (see module_flags()).
struct View3dFlags {
  bool VTK_AVAILABLE = false;     // a render window can be made on this platform
  bool HAS_SMART_MAPPER = false;  // vtkSmartVolumeMapper can be created
  bool HAS_GPU_MAPPER = false;    // the object factory offers a GPU ray-cast mapper
};

/// Three doubles: a point, an offset or a colour.
using Vec3 = std::array<double, 3>;
/// (frames, rows, columns) of a label volume.
using VolumeShape = std::array<std::int64_t, 3>;

/// Which volume mappers this process can create (probed once, through the object factory).
View3dFlags probe_volume_mappers();

class VoxelScene {
 public:
  enum class MapperKind { Smart, Gpu, FixedPoint };
  using RenderFn = std::function<void()>;

  /// `renderer` null makes the scene inert; `render` draws the scene now (the widget's render
  /// window) and is called at the end of every operation that changes the picture.
  /// `flags` defaults to: VTK available exactly when a renderer is given, mappers as probed.
  explicit VoxelScene(vtkSmartPointer<vtkRenderer> renderer = nullptr, RenderFn render = {},
                      std::optional<View3dFlags> flags = std::nullopt);
  ~VoxelScene();
  /// Gives a scene made without a renderer its renderer and render callback (the widget does
  /// this once, when it has made them); the mappers are then probed.
  void attach_renderer(vtkSmartPointer<vtkRenderer> renderer, RenderFn render);
  VoxelScene(const VoxelScene&) = delete;
  VoxelScene& operator=(const VoxelScene&) = delete;

  // ---- public operations of the view --------------------------------------------------------
  /// Keeps `colormap` (2-D, row v = red, green, blue[, alpha] of label value v in 0..255) as
  /// 32-bit floats; an f32 table is held itself. Re-applies the colours to a shown volume, or
  /// builds the scene (camera kept) when only a label volume was waiting. Throws nd::ArrayError
  /// for a table that has no colour for label 1 (fewer than 2 rows or 3 columns); nothing
  /// changes then. Every value 1..255 is coloured: one past the table's last row by
  /// core::fallback_label_color.
  void set_label_colormap(const nd::Array& colormap);
  /// Throws the nd::ArrayError of set_label_colormap for a table it would refuse.
  static void check_colormap(const nd::Array& colormap);
  /// Shows a 3-D label volume (frames, rows, columns). A uint8 array is held itself (shared
  /// buffer), another type is cast. An invalid (null) or non-3-D array empties the scene.
  /// Same shape as shown: the values are written into the existing VTK image; else rebuilt.
  /// Frames whose memory was never touched (nd::Array::untouched_subs: a new map, or frames of
  /// one that nobody painted) are zeros and are not read: reading them could cost a page of
  /// real memory per page read. A volume without labels is not drawn (see clip_box): with an
  /// image that holds the map, an empty map then costs the view no texture load until it is
  /// painted; a texture fed from the map is made (all zeros) at once, ready for the first stroke.
  void set_label_volume(const nd::Array& label_volume, bool reset_camera = false);
  /// Frames `frames` (indices into the first axis) of `label_volume` changed. When the shown
  /// image has the volume's shape, only those frames are copied into it and the view renders;
  /// otherwise this is set_label_volume(label_volume). Frame indices outside the volume are
  /// ignored. Returns the number of frames copied (0 after a full update).
  /// When the GPU ray caster already holds the label texture and the copied frames hold no
  /// value outside the range it was loaded with, only those frames are sent to the texture at
  /// the next render (texture_slice_uploads()); otherwise the whole texture is loaded again.
  /// A texture fed from the map (texture_fed_from_map()) covers every 8-bit value: the frames
  /// go to it alone, padded from the map, and nothing is written into the image.
  std::int64_t update_label_frames(const nd::Array& label_volume, const std::vector<std::int64_t>& frames);
  void clear();
  void reset_camera();
  /// A suspended scene keeps the label volume (shared, no copy), the colours and the lighting,
  /// but no VTK image, mapper or texture: a hidden view holds no copy of the map. Everything
  /// given meanwhile is kept; resuming builds the scene from it (with the camera reset asked for
  /// meanwhile, if any).
  void set_suspended(bool suspended);
  bool suspended() const { return suspended_; }

  // ---- camera, render and lighting ----------------------------------------------------------
  void _render_3d_view();
  void _apply_default_3d_camera();
  void _on_3d_mode_changed(const std::string& mode);
  void _apply_volume_phong_lighting(bool flat = false);
  void _add_scene_light(const Vec3& offset, double intensity, const Vec3& color);
  Vec3 _volume_focal_point() const;

  // ---- rendering pipeline -------------------------------------------------------------------
  void _rebuild_volume(bool reset_camera = true);
  void _update_scalars_in_place(const nd::Array& volume);
  /// Another map of the shown shape, while the texture is fed from the map: its frames are
  /// sent to the texture at the next render (padded one at a time from the map, see
  /// before_volume_render), and nothing is loaded whole. False (nothing done) otherwise.
  bool _send_volume_to_fed_texture(const nd::Array& volume);
  void _apply_transfer_functions();
  void _apply_label_colormap();
  void _apply_label_opacity();
  void _remove_volume_actor();
  vtkSmartPointer<vtkVolumeMapper> _create_volume_mapper() const;
  void _configure_mapper_sampling(vtkVolumeMapper* mapper) const;
  enum class Quality { Interactive, Refined, Full };
  /// The sampling for the current and every later mapper. Does not render.
  void set_quality(Quality quality);
  Quality quality() const { return quality_; }
  /// Interactive (true) or full (false) sampling: set_quality(Interactive or Full).
  void set_interactive(bool interactive) { set_quality(interactive ? Quality::Interactive : Quality::Full); }
  bool interactive() const { return quality_ == Quality::Interactive; }
  /// The sampling the mapper draws with now: ray step and image sample distance.
  std::pair<float, float> mapper_sampling() const;
  /// The volume as uint8, bordered with VOLUME_EDGE_PAD zeros on both sides of every axis.
  static nd::Array _pad_label_volume_for_vtk(const nd::Array& volume);
  /// The array as a 1-D row-major array (shares the buffer).
  static nd::Array _volume_to_vtk_flat(const nd::Array& volume);
  /// Writes the padded form of the (F, R, C) uint8 `src` into `dst`, which must hold
  /// (F + 2p)(R + 2p)(C + 2p) values: no intermediate array.
  static void pad_into(const std::uint8_t* src, std::int64_t frames, std::int64_t rows,
                       std::int64_t cols, std::uint8_t* dst);
  /// pad_into for the uint8 (F, R, C) `volume`, leaving out the frames whose memory was never
  /// touched (zeros; reading them could cost their memory): their places are zeroed, or, with
  /// `dst_zeroed` (`dst` holds zeros already), left as they are, as is the border.
  static void pad_touched_into(const nd::Array& volume, std::uint8_t* dst, bool dst_zeroed);
  /// Writes frame `frame` of the (F, R, C) uint8 `src` into its place in the padded `dst`
  /// (border rows and columns of that frame included).
  static void pad_frame_into(const std::uint8_t* src, std::int64_t frame, std::int64_t rows,
                             std::int64_t cols, std::uint8_t* dst);
  /// Writes one (rows, cols) uint8 frame `in`, bordered, into the (rows + 2p, cols + 2p)
  /// plane `out`.
  static void pad_plane_into(const std::uint8_t* in, std::int64_t rows, std::int64_t cols, std::uint8_t* out);

  // ---- read access ------------------------------------------------------------------------
  const nd::Array& label_volume() const { return _label_volume; }
  const nd::Array& colormap() const { return _colormap; }
  const std::optional<VolumeShape>& volume_shape() const { return _volume_shape; }
  vtkImageData* vtk_image() const { return _vtk_image; }
  vtkColorTransferFunction* color_func() const { return _color_func; }
  vtkPiecewiseFunction* opacity_func() const { return _opacity_func; }
  vtkVolumeProperty* volume_property() const { return _volume_property; }
  vtkVolumeMapper* mapper() const { return _mapper; }
  vtkVolume* volume_actor() const { return _volume_actor; }
  vtkRenderer* vtk_render() const { return vtk_render_; }
  const std::string& light_mode() const { return _light_mode; }
  const View3dFlags& flags() const { return flags_; }

  /// When on (and the mapper is the GPU ray caster), the label texture is fed from the map
  /// itself: the padded image holds no values (software OpenGL keeps the texture in process
  /// memory, so the texture is then the only copy of the map besides the map), the ray caster
  /// makes the texture at the image's size without reading anything, and every frame is padded
  /// from the map into one plane of scratch and sent to the texture on the render thread, right
  /// before the volume is drawn. The texture covers every 8-bit value, so edits and other maps
  /// of the shape go to it frame by frame, whatever their values. A map without labels still
  /// gets its (all-zero) texture and the ray caster its shaders, drawn through a corner of the
  /// volume where nothing shows: its first stroke costs what any later one does.
  /// Off, the image holds the padded map and the texture is loaded from it (the other mappers
  /// read the image themselves). A shown scene is rebuilt when this changes.
  void set_feed_texture_from_map(bool feed);
  /// True while the shown image holds no values and its texture is fed from the map.
  bool texture_fed_from_map() const { return texture_fed_; }

  /// Frames sent to the label texture one by one so far (instead of a whole upload).
  std::int64_t texture_slice_uploads() const { return texture_slice_uploads_; }

  /// Forces the mapper class (tests and benchmarks); nullopt restores the normal choice: the
  /// GPU ray caster when the object factory offers one, else the smart mapper, else the
  /// fixed-point ray caster.
  void set_mapper_override(std::optional<MapperKind> kind) { mapper_override_ = kind; }

 private:
  bool vtk_ready() const { return flags_.VTK_AVAILABLE && vtk_render_; }
  /// Fits the camera to `bounds`, or to the visible props when null.
  void fit_camera_to_view(const double* bounds = nullptr);
  /// The GPU ray caster's label texture when it is loaded from the current image as one block
  /// and up to date with it (else null): frames can then be sent to it alone.
  vtkVolumeTexture* loaded_label_texture() const;
  /// Sends the frames waiting in texture_slices_pending_ to the label texture from the image
  /// (an image that holds the map).
  void upload_pending_slices();
 public:
  /// Called by the GPU ray caster right before it draws the volume (the render window's OpenGL
  /// context current): with a texture fed from the map, has the ray caster make the texture
  /// when it is due and sends it the frames that wait (all of them after it was made); else
  /// sends the waiting frames from the image.
  void before_volume_render(vtkRenderer* renderer, vtkVolume* volume);
  /// Called by the GPU ray caster after it drew the volume: a texture it made anew by itself
  /// meanwhile (its graphics resources made again) is filled at once by another frame.
  void after_volume_render();
  /// Called by the GPU ray caster when it lets go of its graphics resources: its textures are
  /// gone (their blocks still name the freed texture objects) until it loads them again.
  void volume_textures_released() { textures_released_.Modified(); }

 private:
  /// The GPU ray caster's label texture, made from the current image as one block.
  vtkVolumeTexture* current_label_texture() const;
  /// Sends planes `z` (indices into the padded image's frames) of the padded map to `texture`.
  /// `whole`: the texture was just made and holds nothing known, so every plane goes; otherwise
  /// a plane that is zeros in the map (border, or a frame nobody touched) and known to be zeros
  /// in the texture is skipped.
  void send_map_planes(vtkVolumeTexture* texture, const std::vector<int>& z, bool whole);
  void observe_renderer();
  void forget_renderer();

 public:
  /// Voxels (frames, rows, columns) holding every nonzero label: [lo, hi) along each axis,
  /// empty when lo >= hi along any.
  struct LabelBox {
    std::array<std::int64_t, 3> lo{0, 0, 0}, hi{0, 0, 0};
    bool empty() const { return lo[0] >= hi[0] || lo[1] >= hi[1] || lo[2] >= hi[2]; }
    void add(const LabelBox& other);
    bool operator==(const LabelBox& o) const { return lo == o.lo && hi == o.hi; }
  };
  /// The box of the nonzero voxels of one frame (rows x cols values at `frame`), or of a
  /// whole uint8 volume (whose frames never touched are not read: they hold no label).
  static LabelBox frame_label_box(const std::uint8_t* frame, std::int64_t f, std::int64_t rows, std::int64_t cols);
  static LabelBox volume_label_box(const nd::Array& volume);
  /// The rays are clipped to this box (grown by a voxel, and to whole blocks): it holds every
  /// label shown, and may be larger after labels are erased. Empty: nothing is drawn. An image
  /// that holds the map is then hidden, so that it is not loaded into a texture (nor read) at
  /// all; a texture fed from the map is drawn through one block at the volume's corner, all
  /// zeros, so that the texture and the shaders are ready before the first label comes.
  const LabelBox& clip_box() const { return clip_box_; }

 private:
  /// Widens the clip box to hold `box`, and clips the mapper's rays to it when it changed.
  void _grow_clip_box(const LabelBox& box);
  void _set_clip_box(const LabelBox& box);
  void _apply_clip_box();
  /// The volume is drawn only while the clip box holds something.
  void _apply_volume_visibility();

  nd::Array _label_volume;
  nd::Array _colormap;
  vtkSmartPointer<vtkVolume> _volume_actor;
  vtkSmartPointer<vtkImageData> _vtk_image;
  vtkSmartPointer<vtkVolumeMapper> _mapper;
  vtkSmartPointer<vtkVolumeProperty> _volume_property;
  vtkSmartPointer<vtkColorTransferFunction> _color_func;
  vtkSmartPointer<vtkPiecewiseFunction> _opacity_func;
  std::optional<VolumeShape> _volume_shape;
  std::string _light_mode = "Studio";

  vtkSmartPointer<vtkRenderer> vtk_render_;
  RenderFn render_;
  View3dFlags flags_;
  std::optional<MapperKind> mapper_override_;
  Quality quality_ = Quality::Full;
  std::vector<int> texture_slices_pending_;  // z indices of the padded image, sorted, unique
  std::int64_t texture_slice_uploads_ = 0;
  bool feed_texture_from_map_ = false;
  bool texture_fed_ = false;           // the shown image holds no values (see set_feed_texture_from_map)
  bool texture_fill_all_ = false;      // every plane of the fed texture is due
  std::uint64_t fed_texture_loaded_ = 0;  // the fed texture's upload time when last filled
  // Per plane of the fed texture: true when the plane last sent to it was all zeros (the border,
  // or a frame nobody touched). A map switch then skips the planes that are zeros on both sides:
  // after "Add..." only the planes the previous map painted are sent, not the whole volume.
  std::vector<bool> texture_plane_zero_;
  vtkTimeStamp textures_released_;  // when the ray caster last let go of its textures
  bool suspended_ = false;
  bool reset_camera_on_resume_ = false;
  unsigned long render_start_observer_ = 0;
  LabelBox clip_box_;
};

}  // namespace voxmark
