#include "zolvix_ext_voxmark/ui/view3d/vtk_gl_view.h"

#include "common/thread_priority.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPaintEvent>
#include <QElapsedTimer>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkOpenGLState.h>
#include <vtkRenderWindow.h>
#include <vtkUnsignedCharArray.h>

#include "common/guard.h"
#include "common/logging.h"

VOXMARK_LOGGER(lcVtkView, "zolvix_ext_voxmark.VtkView")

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

// Each Qt event becomes an action on the interactor, made on the GUI thread (where the event
// and the widget are) and applied where the render window's objects live.
using IrenAction = std::function<void(vtkGenericRenderWindowInteractor*)>;

struct EventPosition {
  int x = 0, y = 0;  // device pixels, y down
  int ctrl = 0, shift = 0, alt = 0, repeat = 0;
};

EventPosition eventPosition(const QWidget* w, const QPointF& pos, Qt::KeyboardModifiers mods,
                            int repeat = 0) {
  const qreal dpr = w->devicePixelRatioF();
  return {static_cast<int>(pos.x() * dpr + 0.5), static_cast<int>(pos.y() * dpr + 0.5),
          mods.testFlag(Qt::ControlModifier) ? 1 : 0, mods.testFlag(Qt::ShiftModifier) ? 1 : 0,
          mods.testFlag(Qt::AltModifier) ? 1 : 0, repeat};
}

void applyPosition(vtkGenericRenderWindowInteractor* iren, const EventPosition& p) {
  iren->SetAltKey(p.alt);
  // VTK's y axis points up: flip against the window height.
  iren->SetEventInformationFlipY(p.x, p.y, p.ctrl, p.shift, 0, p.repeat);
}

// A button press or release: the interactor's event of that button, or nothing for others.
IrenAction buttonAction(const QWidget* w, QMouseEvent* e, bool press, int repeat = 0) {
  e->accept();
  const EventPosition p = eventPosition(w, e->position(), e->modifiers(), press ? repeat : 0);
  using Event = void (vtkRenderWindowInteractor::*)();
  Event event = nullptr;
  switch (e->button()) {
    case Qt::LeftButton:
      event = press ? &vtkRenderWindowInteractor::LeftButtonPressEvent : &vtkRenderWindowInteractor::LeftButtonReleaseEvent;
      break;
    case Qt::MiddleButton:
      event = press ? &vtkRenderWindowInteractor::MiddleButtonPressEvent
                    : &vtkRenderWindowInteractor::MiddleButtonReleaseEvent;
      break;
    case Qt::RightButton:
      event = press ? &vtkRenderWindowInteractor::RightButtonPressEvent : &vtkRenderWindowInteractor::RightButtonReleaseEvent;
      break;
    default: break;
  }
  return [p, event](vtkGenericRenderWindowInteractor* iren) {
    applyPosition(iren, p);
    if (event) (iren->*event)();
  };
}

IrenAction moveAction(const QWidget* w, QMouseEvent* e) {
  e->accept();
  const EventPosition p = eventPosition(w, e->position(), e->modifiers());
  return [p](vtkGenericRenderWindowInteractor* iren) {
    applyPosition(iren, p);
    iren->MouseMoveEvent();
  };
}

IrenAction wheelAction(const QWidget* w, QWheelEvent* e) {
  e->accept();
  const EventPosition p = eventPosition(w, e->position(), e->modifiers());
  const int dy = e->angleDelta().y();
  return [p, dy](vtkGenericRenderWindowInteractor* iren) {
    applyPosition(iren, p);
    if (dy > 0)
      iren->MouseWheelForwardEvent();
    else if (dy < 0)
      iren->MouseWheelBackwardEvent();
  };
}

IrenAction keyAction(QKeyEvent* e, bool press) {
  e->accept();
  const QByteArray txt = e->text().toLatin1();
  const char code = txt.isEmpty() ? 0 : txt.at(0);
  const int ctrl = e->modifiers().testFlag(Qt::ControlModifier) ? 1 : 0;
  const int shift = e->modifiers().testFlag(Qt::ShiftModifier) ? 1 : 0;
  const int repeat = press && e->isAutoRepeat() ? 1 : 0;
  return [txt, code, ctrl, shift, repeat, press](vtkGenericRenderWindowInteractor* iren) {
    iren->SetKeyEventInformation(ctrl, shift, code, repeat, txt.isEmpty() ? nullptr : txt.constData());
    if (press) {
      iren->KeyPressEvent();
      if (code) iren->CharEvent();
    } else {
      iren->KeyReleaseEvent();
    }
  };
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

void VtkOpenGLView::mousePressEvent(QMouseEvent* e) { buttonAction(this, e, true, 0)(iren_); }
void VtkOpenGLView::mouseDoubleClickEvent(QMouseEvent* e) { buttonAction(this, e, true, 1)(iren_); }
void VtkOpenGLView::mouseReleaseEvent(QMouseEvent* e) { buttonAction(this, e, false)(iren_); }
void VtkOpenGLView::mouseMoveEvent(QMouseEvent* e) { moveAction(this, e)(iren_); }
void VtkOpenGLView::wheelEvent(QWheelEvent* e) { wheelAction(this, e)(iren_); }
void VtkOpenGLView::keyPressEvent(QKeyEvent* e) { keyAction(e, true)(iren_); }
void VtkOpenGLView::keyReleaseEvent(QKeyEvent* e) { keyAction(e, false)(iren_); }
void VtkOpenGLView::enterEvent(QEnterEvent* e) {
  applyPosition(iren_, eventPosition(this, e->position(), e->modifiers()));
  iren_->EnterEvent();
}
void VtkOpenGLView::leaveEvent(QEvent*) { iren_->LeaveEvent(); }

// ---- the render thread ------------------------------------------------------------------------

class RenderThread {
 public:
  /// The process's render thread, started when no view held it.
  static std::shared_ptr<RenderThread> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<RenderThread> current;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<RenderThread> thread = current.lock();
    if (!thread) {
      thread = std::make_shared<RenderThread>();
      current = thread;
    }
    return thread;
  }

  RenderThread() : thread_([this] {
    yield_to_the_gui();
    loop();
  }) {}
  ~RenderThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  void requestRender(VtkImageView* view) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::find(to_render_.begin(), to_render_.end(), view) == to_render_.end()) to_render_.push_back(view);
    }
    wake_.notify_all();
  }
  /// Called on the thread by a view's last task: no frame of it is drawn any more.
  void forget(VtkImageView* view) {
    std::lock_guard<std::mutex> lock(mutex_);
    to_render_.erase(std::remove(to_render_.begin(), to_render_.end(), view), to_render_.end());
  }
  void waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !busy_ && tasks_.empty() && to_render_.empty(); });
  }

  /// The nice value the thread draws at (the GUI thread keeps its own).
  static constexpr int kNice = common::kBackgroundNice;

 private:
  /// Gives the thread, and the threads the OpenGL driver starts from it (a software renderer's
  /// rasterizer threads inherit it), a lower priority than the GUI thread's. A frame keeps every
  /// core busy with software OpenGL; at equal priority the GUI thread waited its turn behind
  /// them, and with two cores an event-loop pass that met a frame took 16-30 ms instead of 1-2.
  /// The frames are the same, drawn in the time the GUI thread leaves. Linux sets the nice value
  /// per thread; elsewhere nothing changes.
  static void yield_to_the_gui() {
    if (!common::yield_to_the_gui(kNice))
      qCDebug(lcVtkView, "The 3D view's render thread keeps its priority: %s", std::strerror(errno));
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!tasks_.empty()) {
        // Every task queued so far runs before the next frame: the events and scene changes of
        // one turn of the GUI's event loop make one frame.
        busy_ = true;
        std::deque<std::function<void()>> tasks;
        tasks.swap(tasks_);
        lock.unlock();
        for (auto& task : tasks)
          common::guarded(lcVtkView(), "Running a task of the 3D view's render thread", task);
        tasks.clear();
        lock.lock();
        continue;
      }
      if (!to_render_.empty()) {
        busy_ = true;
        VtkImageView* view = to_render_.front();
        to_render_.erase(to_render_.begin());
        lock.unlock();
        common::guarded(lcVtkView(), "Rendering the 3D view", [view] { view->renderOnThread(); });
        lock.lock();
        continue;
      }
      busy_ = false;
      idle_.notify_all();
      if (stop_) break;
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty() || !to_render_.empty(); });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> tasks_;
  std::vector<VtkImageView*> to_render_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;  // last: starts when the rest exists
};

// ---- VtkImageView -----------------------------------------------------------------------------

VtkImageView::VtkImageView(QWidget* parent) : QWidget(parent), thread_(RenderThread::acquire()) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setMinimumSize(16, 16);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);  // the picture follows the widget
  setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted: nothing below is redrawn

  renWin_.TakeReference(vtkRenderWindow::New());
  renWin_->SetOffScreenRendering(1);
  if (void* dpy = shared_x_display()) renWin_->SetDisplayId(dpy);
  renWin_->SetMultiSamples(0);
  renWin_->SetSize(std::max(width(), 16), std::max(height(), 16));

  iren_->SetRenderWindow(renWin_);
  // Renders asked for by styles and widgets become frames of the render thread, drawn once
  // after the events queued with them.
  iren_->EnableRenderOff();

  callback_->SetClientData(this);
  callback_->SetCallback(&VtkImageView::onVtkEvent);
  renWin_->AddObserver(vtkCommand::EndEvent, callback_);
  iren_->AddObserver(vtkCommand::RenderEvent, callback_);
}

VtkImageView::~VtkImageView() {
  // The render thread runs what is queued, then lets go of VTK's graphics resources while its
  // OpenGL context is still current there; the view is then forgotten by it.
  post([this] {
    renWin_->RemoveObserver(callback_);
    iren_->RemoveObserver(callback_);
    renWin_->Finalize();
    thread_->forget(this);
  });
  thread_->waitIdle();
}

vtkRenderWindow* VtkImageView::GetRenderWindow() const { return renWin_; }
vtkRenderWindowInteractor* VtkImageView::GetInteractor() const { return iren_; }

void VtkImageView::post(std::function<void()> task) { thread_->post(std::move(task)); }

void VtkImageView::requestRender() { thread_->requestRender(this); }

void VtkImageView::waitIdle() {
  thread_->waitIdle();
  showLatest();
}

void VtkImageView::renderOnThread() {
  QElapsedTimer timer;
  timer.start();
  renWin_->Render();
  qCDebug(lcVtkView, "3D frame drawn in %.1f ms", static_cast<double>(timer.nsecsElapsed()) / 1e6);
}

void VtkImageView::Initialize() {
  initialized_ = true;
  post([this] { iren_->Initialize(); });
}

void VtkImageView::renderNow() {
  requestRender();
  waitIdle();
}

QImage VtkImageView::grabImage() {
  requestRender();
  waitIdle();
  std::lock_guard<std::mutex> lock(pictureMutex_);
  return latest_;
}

void VtkImageView::onVtkEvent(vtkObject*, unsigned long eid, void* clientData, void*) {
  auto* self = static_cast<VtkImageView*>(clientData);
  if (eid == vtkCommand::EndEvent)
    self->copyPicture();
  else if (eid == vtkCommand::RenderEvent)
    self->requestRender();
}

void VtkImageView::copyPicture() {
  // On the render thread, right after a frame: the picture goes to the GUI thread, which shows
  // the newest one it has when it gets there.
  const int* size = renWin_->GetSize();
  const int w = size[0], h = size[1];
  if (w <= 0 || h <= 0) return;
  vtkNew<vtkUnsignedCharArray> pixels;
  if (renWin_->GetPixelData(0, 0, w - 1, h - 1, 0, pixels) == VTK_ERROR ||
      pixels->GetNumberOfTuples() != static_cast<vtkIdType>(w) * h || pixels->GetNumberOfComponents() != 3)
    return;
  // VTK's rows run bottom-up: copy, then mirror. The copy is in the format the window paints
  // in, so that showing it on the GUI thread is a plain copy of pixels, not a conversion.
  QImage picture = QImage(pixels->GetPointer(0), w, h, w * 3, QImage::Format_RGB888)
                       .convertToFormat(QImage::Format_RGB32)
                       .mirrored(false, true);
  {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    latest_ = std::move(picture);
    ++frames_;
  }
  QMetaObject::invokeMethod(this, [this] { showLatest(); }, Qt::QueuedConnection);
}

void VtkImageView::showLatest() {
  QImage picture;
  {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    if (frames_ == renderCount_) return;
    renderCount_ = frames_;
    picture = latest_;
  }
  picture.setDevicePixelRatio(devicePixelRatioF());
  shown_ = std::move(picture);
  shownAt_ = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  update();
}

void VtkImageView::paintEvent(QPaintEvent* e) {
  QPainter painter(this);
  // The picture is centred; a picture of an older size leaves a margin in the background
  // colour until the next frame.
  const QSizeF size = shown_.deviceIndependentSize();
  const QPointF at((width() - size.width()) / 2.0, (height() - size.height()) / 2.0);
  const QRectF picture(at, size);
  if (!picture.contains(QRectF(e->rect()))) painter.fillRect(e->rect(), QColor::fromRgbF(0.17f, 0.17f, 0.17f));
  if (!shown_.isNull()) painter.drawImage(at, shown_);
}

void VtkImageView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const qreal dpr = devicePixelRatioF();
  const int pw = std::max(1, static_cast<int>(e->size().width() * dpr + 0.5));
  const int ph = std::max(1, static_cast<int>(e->size().height() * dpr + 0.5));
  post([this, pw, ph] {
    renWin_->SetSize(pw, ph);
    iren_->UpdateSize(pw, ph);
  });
  if (initialized_) requestRender();
}

void VtkImageView::mousePressEvent(QMouseEvent* e) { toInteractor(buttonAction(this, e, true, 0)); }
void VtkImageView::mouseReleaseEvent(QMouseEvent* e) { toInteractor(buttonAction(this, e, false)); }
void VtkImageView::mouseMoveEvent(QMouseEvent* e) { toInteractor(moveAction(this, e)); }
void VtkImageView::wheelEvent(QWheelEvent* e) { toInteractor(wheelAction(this, e)); }
void VtkImageView::keyPressEvent(QKeyEvent* e) { toInteractor(keyAction(e, true)); }
void VtkImageView::keyReleaseEvent(QKeyEvent* e) { toInteractor(keyAction(e, false)); }

void VtkImageView::toInteractor(std::function<void(vtkGenericRenderWindowInteractor*)> action) {
  post([this, action = std::move(action)] { action(iren_); });
}

}  // namespace voxmark
