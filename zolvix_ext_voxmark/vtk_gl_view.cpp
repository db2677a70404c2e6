#include "zolvix_ext_voxmark/vtk_gl_view.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPixmap>
#include <QResizeEvent>
#include <QWheelEvent>

#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkOpenGLState.h>
#include <vtkRenderWindow.h>
#include <vtkUnsignedCharArray.h>

namespace voxmark {

// ---- backend choice ---------------------------------------------------------------------------

VtkBackendChoice choose_vtk_backend(const QString& platform, bool x_display_ok) {
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
    if (x_display_ok) return {VtkBackend::OffscreenImage, {}};
    return {VtkBackend::None,
            QStringLiteral("no X display for offscreen rendering on the '%1' platform").arg(platform)};
  }
  // On X11 VTK draws through an offscreen window of its own and the picture is shown as an
  // image. A QOpenGLWidget would make Qt compose the whole top-level window through OpenGL on
  // every repaint of any widget in it; with software OpenGL that held the event loop for
  // 0.1-1.5 s per 3-D frame and added ~10 ms to every stroke's repaint.
  if (platform == QLatin1String("xcb") && x_display_ok) return {VtkBackend::OffscreenImage, {}};
  return {VtkBackend::OpenGLWidget, {}};
}

namespace {

/// The X display the offscreen render windows draw through, opened once per DISPLAY value and
/// kept for the life of the process (VTK is handed it and does not close it). An X server turns
/// away a connection now and then when many clients connect at once (seen with Xvfb while
/// several test or render processes start together); VTK's own attempt aborts the process on
/// such a refusal, so the connection is made here, with a few retries, and VTK uses ours.
void* shared_x_display() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  static std::mutex mutex;
  static std::string opened_for;
  static void* dpy = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (dpy && opened_for == display) return dpy;
  // Xlib is loaded at run time: no link dependency for this one call. The library stays
  // loaded: VTK uses it anyway.
  void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!xlib) return nullptr;
  using OpenFn = void* (*)(const char*);
  auto open = reinterpret_cast<OpenFn>(dlsym(xlib, "XOpenDisplay"));
  if (!open) return nullptr;
  void* opened = nullptr;
  for (int delay_ms = 5; !opened && delay_ms <= 320; delay_ms *= 2) {
    opened = open(display);
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  if (opened) {
    dpy = opened;  // a connection to an earlier DISPLAY stays open: VTK windows may use it
    opened_for = display;
  }
  return opened;
}

}  // namespace

bool x_display_available() { return shared_x_display() != nullptr; }

VtkRenderHost* create_vtk_render_host(VtkBackend backend, QWidget* parent) {
  switch (backend) {
    case VtkBackend::OpenGLWidget: return new VtkOpenGLView(parent);
    case VtkBackend::OffscreenImage: return new VtkImageView(parent);
    case VtkBackend::None: break;
  }
  return nullptr;
}

// ---- event forwarding -------------------------------------------------------------------------

namespace {

void setEventPosition(vtkGenericRenderWindowInteractor* iren, const QWidget* w, const QPointF& pos,
                      Qt::KeyboardModifiers mods, int repeat = 0) {
  const qreal dpr = w->devicePixelRatioF();
  iren->SetAltKey(mods.testFlag(Qt::AltModifier) ? 1 : 0);
  // VTK's y axis points up: flip against the window height.
  iren->SetEventInformationFlipY(static_cast<int>(pos.x() * dpr + 0.5),
                                 static_cast<int>(pos.y() * dpr + 0.5),
                                 mods.testFlag(Qt::ControlModifier) ? 1 : 0,
                                 mods.testFlag(Qt::ShiftModifier) ? 1 : 0, 0, repeat);
}

void forwardPress(vtkGenericRenderWindowInteractor* iren, const QWidget* w, QMouseEvent* e, int repeat) {
  setEventPosition(iren, w, e->position(), e->modifiers(), repeat);
  switch (e->button()) {
    case Qt::LeftButton: iren->LeftButtonPressEvent(); break;
    case Qt::MiddleButton: iren->MiddleButtonPressEvent(); break;
    case Qt::RightButton: iren->RightButtonPressEvent(); break;
    default: break;
  }
  e->accept();
}

void forwardRelease(vtkGenericRenderWindowInteractor* iren, const QWidget* w, QMouseEvent* e) {
  setEventPosition(iren, w, e->position(), e->modifiers());
  switch (e->button()) {
    case Qt::LeftButton: iren->LeftButtonReleaseEvent(); break;
    case Qt::MiddleButton: iren->MiddleButtonReleaseEvent(); break;
    case Qt::RightButton: iren->RightButtonReleaseEvent(); break;
    default: break;
  }
  e->accept();
}

void forwardMove(vtkGenericRenderWindowInteractor* iren, const QWidget* w, QMouseEvent* e) {
  setEventPosition(iren, w, e->position(), e->modifiers());
  iren->MouseMoveEvent();
  e->accept();
}

void forwardWheel(vtkGenericRenderWindowInteractor* iren, const QWidget* w, QWheelEvent* e) {
  setEventPosition(iren, w, e->position(), e->modifiers());
  const int dy = e->angleDelta().y();
  if (dy > 0)
    iren->MouseWheelForwardEvent();
  else if (dy < 0)
    iren->MouseWheelBackwardEvent();
  e->accept();
}

void forwardKey(vtkGenericRenderWindowInteractor* iren, QKeyEvent* e, bool press) {
  const QByteArray txt = e->text().toLatin1();
  const char code = txt.isEmpty() ? 0 : txt.at(0);
  iren->SetKeyEventInformation(e->modifiers().testFlag(Qt::ControlModifier) ? 1 : 0,
                               e->modifiers().testFlag(Qt::ShiftModifier) ? 1 : 0, code,
                               press && e->isAutoRepeat() ? 1 : 0,
                               txt.isEmpty() ? nullptr : txt.constData());
  if (press) {
    iren->KeyPressEvent();
    if (code) iren->CharEvent();
  } else {
    iren->KeyReleaseEvent();
  }
  e->accept();
}

}  // namespace

// ---- VtkOpenGLView ----------------------------------------------------------------------------

VtkOpenGLView::VtkOpenGLView(QWidget* parent) : QOpenGLWidget(parent) {
  setFormat(defaultFormat());
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
  setMinimumSize(16, 16);

  // The context belongs to Qt: VTK never creates, swaps or destroys it, and draws only
  // inside paintGL (Render() elsewhere is refused and turned into a repaint request).
  renWin_->SetOwnContext(0);
  renWin_->SetReadyForRendering(false);
  // At the end of a frame VTK blits into the framebuffer bound when it started: Qt's FBO.
  renWin_->SetFrameBlitModeToBlitToCurrent();
  renWin_->SetMultiSamples(0);

  iren_->SetRenderWindow(renWin_);
  iren_->EnableRenderOff();  // renders asked for by styles and widgets become update()

  callback_->SetClientData(this);
  callback_->SetCallback(&VtkOpenGLView::onVtkEvent);
  renWin_->AddObserver(vtkCommand::WindowMakeCurrentEvent, callback_);
  renWin_->AddObserver(vtkCommand::WindowIsCurrentEvent, callback_);
  renWin_->AddObserver(vtkCommand::WindowFrameEvent, callback_);
  renWin_->AddObserver(vtkCommand::WindowSupportsOpenGLEvent, callback_);
  renWin_->AddObserver(vtkCommand::WindowIsDirectEvent, callback_);
  iren_->AddObserver(vtkCommand::RenderEvent, callback_);
}

VtkOpenGLView::~VtkOpenGLView() {
  if (context()) {
    // The context outlives this object's members: release VTK's resources now, and drop the
    // hook first so that the context's destruction does not call back into a dead object.
    disconnect(context(), nullptr, this, nullptr);
    makeCurrent();
    cleanupGL();
    doneCurrent();
  }
  renWin_->RemoveObserver(callback_);
  iren_->RemoveObserver(callback_);
}

QSurfaceFormat VtkOpenGLView::defaultFormat() {
  QSurfaceFormat fmt;
  fmt.setRenderableType(QSurfaceFormat::OpenGL);
  fmt.setVersion(3, 2);
  fmt.setProfile(QSurfaceFormat::CoreProfile);
  fmt.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  fmt.setRedBufferSize(8);
  fmt.setGreenBufferSize(8);
  fmt.setBlueBufferSize(8);
  fmt.setAlphaBufferSize(8);
  fmt.setDepthBufferSize(24);
  fmt.setStencilBufferSize(8);
  fmt.setSamples(0);
  return fmt;
}

vtkRenderWindow* VtkOpenGLView::GetRenderWindow() const { return renWin_; }
vtkRenderWindowInteractor* VtkOpenGLView::GetInteractor() const { return iren_; }

void VtkOpenGLView::Initialize() { iren_->Initialize(); }

void VtkOpenGLView::renderNow() {
  // Draws into the widget's framebuffer now and waits for the GL to finish; Qt shows the
  // result at its next composition.
  if (!isValid()) return;
  makeCurrent();
  paintGL();
  context()->functions()->glFinish();
  doneCurrent();
  update();
}

QImage VtkOpenGLView::grabImage() { return grabFramebuffer(); }

void VtkOpenGLView::onVtkEvent(vtkObject*, unsigned long eid, void* clientData, void* callData) {
  auto* self = static_cast<VtkOpenGLView*>(clientData);
  switch (eid) {
    case vtkCommand::WindowMakeCurrentEvent:
      // Never rebind Qt's FBO behind VTK's back when the context is already current.
      if (self->context() && QOpenGLContext::currentContext() != self->context()) self->makeCurrent();
      break;
    case vtkCommand::WindowIsCurrentEvent:
      *static_cast<bool*>(callData) =
          self->context() && QOpenGLContext::currentContext() == self->context();
      break;
    case vtkCommand::WindowSupportsOpenGLEvent:
    case vtkCommand::WindowIsDirectEvent:
      *static_cast<int*>(callData) = 1;
      break;
    case vtkCommand::WindowFrameEvent:
      // Qt swaps after paintGL; a frame outside paintGL is a request for one.
      if (!self->inPaint_) self->update();
      break;
    case vtkCommand::RenderEvent:
      self->update();
      break;
    default:
      break;
  }
}

void VtkOpenGLView::initializeGL() {
  // Called again with a new context when the widget moves to another top-level window (a
  // dock that floats, a re-parent): VTK re-reads the GL entry points and state from it.
  renWin_->InitializeFromCurrentContext();
  renWin_->SetOwnContext(0);
  renWin_->SetDPI(static_cast<int>(72 * devicePixelRatioF()));
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
          [this] {
            makeCurrent();
            cleanupGL();
            doneCurrent();
          },
          Qt::DirectConnection);
}

void VtkOpenGLView::cleanupGL() {
  // Textures, buffers and shaders go while their context still exists.
  renWin_->Finalize();
}

void VtkOpenGLView::resizeGL(int w, int h) {
  const qreal dpr = devicePixelRatioF();
  const int pw = static_cast<int>(w * dpr + 0.5), ph = static_cast<int>(h * dpr + 0.5);
  renWin_->SetSize(pw, ph);
  iren_->UpdateSize(pw, ph);
}

void VtkOpenGLView::paintGL() {
  if (!isValid()) return;
  inPaint_ = true;
  vtkOpenGLState* state = renWin_->GetState();
  // Qt changed GL state (and bound its FBO) since VTK last looked: resync VTK's cache, keep
  // Qt's state around the render.
  state->Reset();
  state->Push();
  renWin_->SetReadyForRendering(true);
  renWin_->Render();
  renWin_->SetReadyForRendering(false);
  state->Pop();
  ++renderCount_;
  inPaint_ = false;
}

void VtkOpenGLView::mousePressEvent(QMouseEvent* e) { forwardPress(iren_, this, e, 0); }
void VtkOpenGLView::mouseDoubleClickEvent(QMouseEvent* e) { forwardPress(iren_, this, e, 1); }
void VtkOpenGLView::mouseReleaseEvent(QMouseEvent* e) { forwardRelease(iren_, this, e); }
void VtkOpenGLView::mouseMoveEvent(QMouseEvent* e) { forwardMove(iren_, this, e); }
void VtkOpenGLView::wheelEvent(QWheelEvent* e) { forwardWheel(iren_, this, e); }
void VtkOpenGLView::keyPressEvent(QKeyEvent* e) { forwardKey(iren_, e, true); }
void VtkOpenGLView::keyReleaseEvent(QKeyEvent* e) { forwardKey(iren_, e, false); }
void VtkOpenGLView::enterEvent(QEnterEvent* e) {
  setEventPosition(iren_, this, e->position(), e->modifiers());
  iren_->EnterEvent();
}
void VtkOpenGLView::leaveEvent(QEvent*) { iren_->LeaveEvent(); }

// ---- VtkImageView -----------------------------------------------------------------------------

VtkImageView::VtkImageView(QWidget* parent) : QLabel(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setMinimumSize(16, 16);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);  // the picture follows the widget
  setAlignment(Qt::AlignCenter);

  renWin_.TakeReference(vtkRenderWindow::New());
  renWin_->SetOffScreenRendering(1);
  if (void* dpy = shared_x_display()) renWin_->SetDisplayId(dpy);
  renWin_->SetMultiSamples(0);
  renWin_->SetSize(std::max(width(), 16), std::max(height(), 16));

  iren_->SetRenderWindow(renWin_);  // renders from styles and widgets draw at once

  callback_->SetClientData(this);
  callback_->SetCallback(&VtkImageView::onVtkEvent);
  renWin_->AddObserver(vtkCommand::EndEvent, callback_);
}

VtkImageView::~VtkImageView() {
  renWin_->RemoveObserver(callback_);
  renWin_->Finalize();
}

vtkRenderWindow* VtkImageView::GetRenderWindow() const { return renWin_; }
vtkRenderWindowInteractor* VtkImageView::GetInteractor() const { return iren_; }

void VtkImageView::Initialize() { iren_->Initialize(); }

void VtkImageView::renderNow() { renWin_->Render(); }

QImage VtkImageView::grabImage() {
  renWin_->Render();
  return picture_;
}

void VtkImageView::onVtkEvent(vtkObject*, unsigned long eid, void* clientData, void*) {
  if (eid == vtkCommand::EndEvent) static_cast<VtkImageView*>(clientData)->copyPicture();
}

void VtkImageView::copyPicture() {
  if (copying_) return;
  copying_ = true;
  const int* size = renWin_->GetSize();
  const int w = size[0], h = size[1];
  if (w > 0 && h > 0) {
    vtkNew<vtkUnsignedCharArray> pixels;
    if (renWin_->GetPixelData(0, 0, w - 1, h - 1, 0, pixels) != VTK_ERROR &&
        pixels->GetNumberOfTuples() == static_cast<vtkIdType>(w) * h &&
        pixels->GetNumberOfComponents() == 3) {
      // VTK's rows run bottom-up: copy, then mirror.
      picture_ = QImage(pixels->GetPointer(0), w, h, w * 3, QImage::Format_RGB888)
                     .mirrored(false, true);
      picture_.setDevicePixelRatio(devicePixelRatioF());
      setPixmap(QPixmap::fromImage(picture_));
      ++renderCount_;
    }
  }
  copying_ = false;
}

void VtkImageView::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  const qreal dpr = devicePixelRatioF();
  const int pw = std::max(1, static_cast<int>(e->size().width() * dpr + 0.5));
  const int ph = std::max(1, static_cast<int>(e->size().height() * dpr + 0.5));
  renWin_->SetSize(pw, ph);
  iren_->UpdateSize(pw, ph);
  if (iren_->GetInitialized()) renWin_->Render();
}

void VtkImageView::mousePressEvent(QMouseEvent* e) { forwardPress(iren_, this, e, 0); }
void VtkImageView::mouseReleaseEvent(QMouseEvent* e) { forwardRelease(iren_, this, e); }
void VtkImageView::mouseMoveEvent(QMouseEvent* e) { forwardMove(iren_, this, e); }
void VtkImageView::wheelEvent(QWheelEvent* e) { forwardWheel(iren_, this, e); }
void VtkImageView::keyPressEvent(QKeyEvent* e) { forwardKey(iren_, e, true); }
void VtkImageView::keyReleaseEvent(QKeyEvent* e) { forwardKey(iren_, e, false); }

}  // namespace voxmark
