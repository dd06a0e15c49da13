// A thread asking for a dialog once the application loop has ended (or while it ends) gets an
// exception instead of waiting forever. Its own binary: the loop of this process ends here.
#include "ui_components/dialogs.h"
#include "ui_components/tests/gui_test_env.h"

#include "platform/thread.h"

#include <QTimer>

#include <atomic>
#include <thread>

namespace quor::ui {
namespace {

std::exception_ptr AskFromThread() {
  std::exception_ptr error;
  std::thread t([&] {
    try {
      Tzk_Dialogs::MessageDlg("x", mtError, {mbOK}, 0);
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  return error;
}

TEST(DialogsLoopEndTest, ThreadCallsRaiseWhenTheLoopEnds) {
  // Nothing pumps the main-thread queue while the loop runs, so a call made meanwhile waits;
  // the end of the loop must release it.
  std::atomic<bool> done{false};
  std::exception_ptr waitingError;
  std::thread waiting([&] {
    try {
      Tzk_Dialogs::MessageDlg("x", mtError, {mbOK}, 0);
    } catch (...) {
      waitingError = std::current_exception();
    }
    done = true;
  });
  QTimer::singleShot(300, qApp, &QCoreApplication::quit);
  QCoreApplication::exec();
  waiting.join();
  ASSERT_TRUE(done.load());
  ASSERT_TRUE(waitingError);
  EXPECT_THROW(std::rethrow_exception(waitingError), EDialogMessageException);

  // After the loop: refused at once.
  const std::exception_ptr later = AskFromThread();
  ASSERT_TRUE(later);
  EXPECT_THROW(std::rethrow_exception(later), EDialogMessageException);
}

}  // namespace
}  // namespace quor::ui
