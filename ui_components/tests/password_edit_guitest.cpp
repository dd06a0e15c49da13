/*
 * Turns a line edit into a password field, types into it with key events and checks that the text
 * is kept while the display masks it.
 */
#include "ui_components/password_edit.h"

#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

namespace quor::ui {
namespace {

TEST(PasswordEdit, TypedTextIsKeptAndShownAsStars) {
  RegisterPasswordEdit(nullptr);  // ignored
  QLineEdit edit;
  edit.show();
  RegisterPasswordEdit(&edit);
  QTest::keyClicks(&edit, QStringLiteral("geheim"));
  EXPECT_EQ(edit.text(), QStringLiteral("geheim"));
  EXPECT_EQ(edit.displayText(), QStringLiteral("******"));
  EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
}

}  // namespace
}  // namespace quor::ui
