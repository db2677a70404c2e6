#pragma once
// Qt 6 widgets that host a VTK render window (VTK's own Qt module is built on Qt 5 and is
// never linked). Two kinds, chosen by the Qt platform:
//  - VtkImageView: a QLabel; VTK renders into an offscreen X/GLX window and the picture is
//    copied into the label: on X11 (`xcb`), where a QOpenGLWidget would have Qt compose the
//    whole window through OpenGL at every repaint (slow with software OpenGL), and on the
//    `offscreen` platform, where a QOpenGLWidget cannot live;
//  - VtkOpenGLView: a QOpenGLWidget; VTK renders into the widget's framebuffer object through
//    a vtkGenericOpenGLRenderWindow that uses Qt's context (other platforms with OpenGL
//    windows, and X11 when no X display can be opened for VTK).
// Both forward mouse, wheel and key events to a vtkGenericRenderWindowInteractor; VTK's own
// event loop is never started (the hosts' Start() does nothing): Qt's event loop drives it.

#include <QImage>
#include <QLabel>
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
  /// Number of frames VTK has drawn into this widget.
  virtual int renderCount() const = 0;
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

class VtkImageView : public QLabel, public VtkRenderHost {
  Q_OBJECT
 public:
  explicit VtkImageView(QWidget* parent = nullptr);
  ~VtkImageView() override;

  QWidget* widget() override { return this; }
  vtkRenderWindow* GetRenderWindow() const override;
  vtkRenderWindowInteractor* GetInteractor() const override;
  void Initialize() override;
  void renderNow() override;
  QImage grabImage() override;
  int renderCount() const override { return renderCount_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;

 private:
  static void onVtkEvent(vtkObject* caller, unsigned long eid, void* clientData, void* callData);
  void copyPicture();

  vtkSmartPointer<vtkRenderWindow> renWin_;
  vtkNew<vtkGenericRenderWindowInteractor> iren_;
  vtkNew<vtkCallbackCommand> callback_;
  QImage picture_;
  bool copying_ = false;
  int renderCount_ = 0;
};

}  // namespace voxmark
