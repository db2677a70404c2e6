#pragma once
// Which loaders read volumes and label maps: the host's built-in readers, or functions of the
// user's loader scripts. Plain values without any widget, so the session can hold the choice;
// the loader settings dialog edits it.

#include <QString>
#include <memory>

#include "pyloader/runtime.h"

namespace voxmark {

/// Script name (file stem) -> function name -> callable, in the order the runtime delivered them.
using LoadedFunctions = pyloader::LoadedFunctions;

/// One loader binding: a script's name (or "default" for the host's built-in readers) and the
/// name of one of its functions (empty for none).
struct LoaderRef {
  QString module = QStringLiteral("default");
  QString function;

  bool is_default() const { return module == QLatin1String("default"); }
  friend bool operator==(const LoaderRef&, const LoaderRef&) = default;
};

/// What the loader settings dialog gives back, which becomes the session's loader choice
/// (Session::loaderSettings): the loader folder, the functions loaded from it (shared with the
/// dialog, never copied) and the two bindings. The session holds std::nullopt while both
/// loaders are the built-in readers.
struct LoaderSettings {
  QString path;
  std::shared_ptr<const LoadedFunctions> loaded_functions;
  LoaderRef data_loader;
  LoaderRef label_loader;
};

}  // namespace voxmark
