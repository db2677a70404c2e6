#pragma once
// The host's extension interface: the base class every extension derives from, the keyword
// arguments of create_widget and the Qt plugin interface through which the host finds
// extensions in its extensions folder.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zolvix/app/appContext.h"

namespace zolvix {



/// Keyword arguments in the order they were given (name, value). Widgets and host objects
/// travel as QObject pointers inside the QVariant, texts as QString.
using KwArgs = std::vector<std::pair<QString, QVariant>>;

/// A keyword argument of the wrong type, or given twice.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Base of every extension. The host sets `id` and `app_context` before it asks for widgets.
class BaseExtension : public QObject {
  Q_OBJECT
 public:
  BaseExtension(QString extension_name, QString author_name, QObject* parent = nullptr)
      : QObject(parent),
        extension_name_(std::move(extension_name)),
        author_name_(std::move(author_name)) {}

  const QString& extension_name() const { return extension_name_; }
  const QString& author_name() const { return author_name_; }
  const QString& id() const { return id_; }
  void set_id(QString id) { id_ = std::move(id); }
  AppContext* app_context() const { return app_context_; }
  void set_app_context(AppContext* ctx) { app_context_ = ctx; }

  virtual QString get_version() const = 0;
  virtual QString get_description() const = 0;
  virtual QString get_category() const = 0;
  /// The content of the extension's tab; each call gives an independent tool instance.
  virtual QWidget* create_widget(QWidget* parent = nullptr, const KwArgs& kwargs = {}) = 0;

 private:
  QString extension_name_;
  QString author_name_;
  QString id_;
  QPointer<AppContext> app_context_;
};

/// What a plugin library exports: a factory of its extension object.
class ExtensionPlugin {
 public:
  virtual ~ExtensionPlugin() = default;
  virtual BaseExtension* create_extension() = 0;
};

/// Reads a QObject pointer of class T from a QVariant (null when absent or of another class).
template <class T> T* kwarg_object(const QVariant& v) {
  return qobject_cast<T*>(v.value<QObject*>());
}

}  // namespace zolvix

#define ZolvixExtensionPlugin_iid "org.zolvix.ExtensionPlugin/1.0"
Q_DECLARE_INTERFACE(zolvix::ExtensionPlugin, ZolvixExtensionPlugin_iid)
