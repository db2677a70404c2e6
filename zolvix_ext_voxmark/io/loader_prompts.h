#pragma once
// What a file reader asks of the user while it reads, and nothing more: a call of one of the
// user's loader functions runs while the user can see it run and cancel it (a busy dialog), and
// a mapping a loader returns is narrowed to the one field the user picks. The reader knows only
// this interface, so io/ includes no dialog; the workbench's dialog service implements it.

#include <QString>
#include <functional>
#include <optional>

#include "nd/value.h"
#include "pyloader/runtime.h"

namespace voxmark::io {

class LoaderPrompts {
 public:
  virtual ~LoaderPrompts() = default;

  /// Runs `work`, one call of `loader`, off the GUI thread and returns once it has ended, with a
  /// busy dialog naming the loader while it takes long. `work` captures by value (a script that
  /// does not stop may be left running). False: it ran to its end, or its error is rethrown.
  /// True: the user cancelled and the work still completed. Throws pyloader::Cancelled when the
  /// user cancelled and the work ended with an error, or the work was abandoned.
  virtual bool runLoaderCall(const pyloader::Function& loader, const std::function<void()>& work) const = 0;

  /// Lets the user pick one field of the mapping `data` under `title` (a wait cursor is lifted
  /// meanwhile); nothing when cancelled.
  virtual std::optional<nd::Value> pickField(const nd::Value& data, const QString& title) const = 0;
};

}  // namespace voxmark::io
