// Edit controls that hold a secret.
#pragma once

class QLineEdit;

namespace quor::ui {

// Registers an edit as a password edit: what is typed stays in its text, and is shown masked
// with '*' (whatever the style would use). A null edit is ignored.
void RegisterPasswordEdit(QLineEdit* aEdit);

}  // namespace quor::ui
