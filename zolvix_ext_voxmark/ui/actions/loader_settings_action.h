#pragma once
// "Loader Settings": the dialog that binds the user's loader functions to volume and label
// files. Only an accepted dialog changes the session's loader choice.

namespace voxmark {

class DialogService;

namespace session {
class Session;
}

class LoaderSettingsAction {
 public:
  LoaderSettingsAction(session::Session& session, DialogService& dialogs);

  /// Shows the dialog over the current settings; an accepted one replaces them (with nothing
  /// when it names no custom loader). A loaded volume stays as it was read.
  void run();

 private:
  session::Session& _session;
  DialogService& _dialogs;
};

}  // namespace voxmark
