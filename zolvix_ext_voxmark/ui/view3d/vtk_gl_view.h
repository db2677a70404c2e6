#pragma once
// Qt 6 widgets that host a VTK render window (VTK's own Qt module is built on Qt 5 and is
// never linked). Two kinds, chosen by the Qt platform:
//  - VtkImageView: a plain widget; VTK renders into an offscreen X/GLX window on a render
//    thread, and the widget paints the last finished picture (a new picture repaints this
//    widget alone: no layout is asked to look at it again): on X11 (`xcb`), where a
//    QOpenGLWidget would have Qt compose the whole window through OpenGL at every repaint
//    (slow with software OpenGL), and on the `offscreen` platform, where a QOpenGLWidget
//    cannot live. The GUI thread never waits for a frame;
//  - VtkOpenGLView: a QOpenGLWidget; VTK renders into the widget's framebuffer object through
//    a vtkGenericOpenGLRenderWindow that uses Qt's context (other platforms with OpenGL
//    windows, and X11 when no X display can be opened for VTK).
// Both forward mouse, wheel and key events to a vtkGenericRenderWindowInteractor; VTK's own
// event loop is never started (the hosts' Start() does nothing): Qt's event loop drives it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>

#include <QImage>
#include <QOpenGLWidget>
#include <QString>
#include <QSurfaceFormat>

#include <vtkNew.h>
#include <vtkSmartPointer.h>

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;
class vtkCallbackCommand;
class vtkGenericOpenGLRenderWindow;
class vtkGenericRenderWindowInteractor;
class vtkObject;
class vtkRenderWindow;
class vtkRenderWindowInteractor;

namespace voxmark {

/// What a widget hosting a VTK render window offers to the 3D view.
class VtkRenderHost {
 public:
  virtual ~VtkRenderHost() = default;
  virtual QWidget* widget() = 0;
  virtual vtkRenderWindow* GetRenderWindow() const = 0;
  virtual vtkRenderWindowInteractor* GetInteractor() const = 0;
  /// Enables the interactor.
  virtual void Initialize() = 0;
  /// Does nothing: Qt's event loop delivers the events (VTK's own loop is never run).
  virtual void Start() {}
  /// Draws the scene now, synchronously (benchmarks, screenshots).
  virtual void renderNow() = 0;
  /// The picture the widget shows, rendered now.
  virtual QImage grabImage() = 0;
  /// Number of frames VTK has drawn into this widget (and the widget shows).
  virtual int renderCount() const = 0;

  // Where the render window's objects live. A view that renders on a thread of its own takes
  // every VTK call of its scene, camera and interactor there: the GUI thread hands them over
  // with post() and never touches those objects while the thread may run. A view that renders
  // on the GUI thread runs them at once.
  /// Runs `task` with the render window's objects: at once, or queued for the render thread
  /// (tasks run in the order posted, all that are queued before the next frame).
  virtual void post(std::function<void()> task) { task(); }
  /// Asks for a frame (from any thread): on a render thread after the queued tasks.
  virtual void requestRender() = 0;
  /// Waits until the render thread has run every queued task and drawn every frame asked for,
  /// and shows the last picture (tests, benchmarks, screenshots). Nothing without a thread.
  virtual void waitIdle() {}
  /// True when the render window's objects live on a thread of their own.
  virtual bool threaded() const { return false; }
};

enum class VtkBackend { None, OpenGLWidget, OffscreenImage };

struct VtkBackendChoice {
  VtkBackend backend = VtkBackend::None;
  QString reason;  // why there is no backend (empty otherwise)
};

/// Picks the backend for Qt platform `platform`: on "xcb" an offscreen VTK window when
/// `x_display_ok`, else an OpenGL widget; on other windowing platforms an OpenGL widget; on
/// "offscreen" and "minimal" an offscreen VTK window, which needs an X display (Debian's VTK
/// renders through GLX only), or none when `x_display_ok` is false.
VtkBackendChoice choose_vtk_backend(const QString& platform, bool x_display_ok);
/// True when an X display can be opened (DISPLAY set and reachable); probed without linking
/// Xlib, so a missing library simply reads as "no display".
bool x_display_available();
/// Creates the widget of `backend` as a child of `parent`; null for VtkBackend::None.
VtkRenderHost* create_vtk_render_host(VtkBackend backend, QWidget* parent);

class VtkOpenGLView : public QOpenGLWidget, public VtkRenderHost {
  Q_OBJECT
 public:
  explicit VtkOpenGLView(QWidget* parent = nullptr);
  ~VtkOpenGLView() override;

  /// The format VTK's OpenGL2 back end needs: 3.2 core, no multisampling.
  static QSurfaceFormat defaultFormat();

  QWidget* widget() override { return this; }
  vtkRenderWindow* GetRenderWindow() const override;
  vtkRenderWindowInteractor* GetInteractor() const override;
  void Initialize() override;
  void renderNow() override;
  QImage grabImage() override;
  int renderCount() const override { return renderCount_; }
  void requestRender() override { update(); }

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  static void onVtkEvent(vtkObject* caller, unsigned long eid, void* clientData, void* callData);
  void cleanupGL();

  vtkNew<vtkGenericOpenGLRenderWindow> renWin_;
  vtkNew<vtkGenericRenderWindowInteractor> iren_;
  vtkNew<vtkCallbackCommand> callback_;
  bool inPaint_ = false;
  int renderCount_ = 0;
};

/// The thread the offscreen views draw on: one for the process (GLX and Xlib calls on one X
/// connection from several threads at once crash), while any such view exists. It draws at a
/// lower priority than the GUI thread (on Linux), as do the threads the OpenGL driver starts
/// from it.
class RenderThread;

class VtkImageView : public QWidget, public VtkRenderHost {
  Q_OBJECT
  Q_PROPERTY(int frames READ renderCount)  // frames shown so far (benchmarks read it)
  /// When the last frame was shown: seconds on the system's monotonic clock (benchmarks read it).
  Q_PROPERTY(double shown_at READ shownAt)
 public:
  explicit VtkImageView(QWidget* parent = nullptr);
  ~VtkImageView() override;

  QWidget* widget() override { return this; }
  vtkRenderWindow* GetRenderWindow() const override;
  vtkRenderWindowInteractor* GetInteractor() const override;
  void Initialize() override;
  /// Draws a frame on the render thread and waits for it.
  void renderNow() override;
  /// A frame drawn now (on the render thread, waited for).
  QImage grabImage() override;
  int renderCount() const override { return renderCount_; }
  double shownAt() const { return shownAt_; }
  void post(std::function<void()> task) override;
  void requestRender() override;
  void waitIdle() override;
  bool threaded() const override { return true; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;

 private:
  static void onVtkEvent(vtkObject* caller, unsigned long eid, void* clientData, void* callData);
  friend class RenderThread;
  /// Render thread: draws a frame.
  void renderOnThread();
  /// Render thread: reads the frame just drawn and hands it to the GUI thread.
  void copyPicture();
  /// GUI thread: shows the newest picture, if it is not shown yet.
  void showLatest();
  void toInteractor(std::function<void(vtkGenericRenderWindowInteractor*)> action);

  std::shared_ptr<RenderThread> thread_;  // shared by every view of the process
  vtkSmartPointer<vtkRenderWindow> renWin_;
  vtkNew<vtkGenericRenderWindowInteractor> iren_;
  vtkNew<vtkCallbackCommand> callback_;
  bool initialized_ = false;  // GUI thread
  int renderCount_ = 0;       // frames shown (GUI thread; written under pictureMutex_)
  QImage shown_;              // the picture painted (GUI thread)
  double shownAt_ = 0.0;      // when it was handed to the widget (GUI thread)

  std::mutex pictureMutex_;
  QImage latest_;   // the last frame drawn
  int frames_ = 0;  // frames drawn
};

}  // namespace voxmark
