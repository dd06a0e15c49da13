// The QApplication of a gui test: created in the test environment's set-up, never during static
// initialisation (test discovery runs the binary only to list its tests). CMake runs each gui
// test on an X server of its own (scripts/x-server-run.sh sets DISPLAY and QT_QPA_PLATFORM=xcb);
// the fallback here keeps a hand-started binary offscreen, off any display.
#pragma once

#include "foundation/application_params.h"
#include "platform/tests/test_support.h"
#include "ui_components/application_utilities_qt.h"
#include "ui_components/ui_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quor::testing {

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // InitUiComponents writes per-user values: never into the machine's store.
    if (!qEnvironmentVariableIsSet("QUOR_ROOT")) store_ = std::make_unique<TempStoreRoot>("quor-gui");
    app_ = std::make_unique<quor::ui::TQuorApplication>(argc_, argv_);
    // Windows that apply the font guideline read these start parameters, not the process's
    // list (which would make a private temporary folder).
    quor::ui::SetFontGuidelineParamsForTesting(&params_);
  }
  void TearDown() override {
    quor::ui::SetFontGuidelineParamsForTesting(nullptr);
    app_.reset();
    store_.reset();
  }

 private:
  int argc_ = 1;
  char name_[16] = "quor-guitest";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<quor::ui::TQuorApplication> app_;
  std::unique_ptr<TempStoreRoot> store_;
  quor::TApplicationParamList params_{std::vector<std::string>{}};
};

inline ::testing::Environment* const kGuiEnvironment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Saves what a test drew where a person can look at it (QUOR_GUI_SHOTS names the folder;
// nothing is written without it).
inline void SaveShot(const QImage& img, const std::string& name) {
  const char* dir = std::getenv("QUOR_GUI_SHOTS");
  if (dir && *dir) img.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}
inline void SaveShot(QWidget& w, const std::string& name) { SaveShot(w.grab().toImage(), name); }

}  // namespace quor::testing
