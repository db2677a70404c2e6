// The busy dialog's Cancel against a script's error: an error raised before the Cancel is what
// the user reads (the Cancel reached only its report); a script that the Cancel stopped ends as
// cancelled, whatever it raised in answer.
#include <QString>

#include "busy_dialog_canceller.h"
#include "loader_fixture.h"
#include "pyloader/runtime.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"

using namespace loadertest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_loader_runner {

namespace {

// Slow's text takes for ever: the busy dialog shows while its error is being reported.
const char* const kLate = R"PY(import time

class Slow(ValueError):
    def __str__(self):
        while True:
            time.sleep(0.01)

def bad(p):
    raise Slow('no volume in ' + p)

def answers_the_cancel(p):
    try:
        while True:
            time.sleep(0.01)
    except KeyboardInterrupt:
        raise ValueError('stopped by the user')
)PY";

class LoaderRunner : public LoaderTest {};

}  // namespace

TEST_F(LoaderRunner, ACancelDuringTheReportOfAScriptErrorShowsThatError) {
  const auto m = pyloader::import_script(script("late.py", kLate));
  const pyloader::Function bad = m.functions.at("bad");
  {
    testutil::BusyDialogCanceller canceller;
    try {
      voxmark::call_loader<nd::Value>(nullptr, voxmark::loader_call_text(bad),
                                      [bad] { return bad.call_with_path("a.oct"); });
      ADD_FAILURE() << "no error";
    } catch (const pyloader::PyError& e) {
      EXPECT_EQ(e.type_name(), "Slow");
      EXPECT_STREQ(e.what(), "Slow: no volume in a.oct");
    } catch (const pyloader::Cancelled&) {
      ADD_FAILURE() << "the user read a cancel instead of the script's error";
    }
    ASSERT_EQ(canceller.seen.size(), 1u);
    EXPECT_EQ(canceller.seen[0].button, "Cancel");
    EXPECT_EQ(canceller.seen[0].label, "Running loader late.bad...");
  }
  const pyloader::Function answers = m.functions.at("answers_the_cancel");
  testutil::BusyDialogCanceller canceller;
  EXPECT_THROW(voxmark::call_loader<nd::Value>(nullptr, voxmark::loader_call_text(answers),
                                               [answers] { return answers.call_with_path(""); }),
               pyloader::Cancelled);
  EXPECT_EQ(canceller.seen.size(), 1u);
}

}  // namespace test_loader_runner
