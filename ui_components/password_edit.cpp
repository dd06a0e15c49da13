/*
 * Masks an edit's display with a fixed asterisk through the shared password-character helper.
 */
#include "ui_components/password_edit.h"

#include "ui_components/inspector.h"

#include <QLineEdit>

namespace quor::ui {

void RegisterPasswordEdit(QLineEdit* aEdit) {
  if (aEdit) SetPasswordCharacter(*aEdit, QLatin1Char('*'));
}

}  // namespace quor::ui
