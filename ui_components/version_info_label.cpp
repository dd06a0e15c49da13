#include "ui_components/version_info_label.h"

#include "ui_components/delphi_format.h"
#include "ui_components/dialog_texts.h"
#include "ui_components/ui_text.h"

namespace quor::ui {

TCustomVersionInfoLabel::TCustomVersionInfoLabel(QWidget* parent) : QLabel(parent) {
  // Record items are outside text: never read them as markup.
  setTextFormat(Qt::PlainText);
  UpdateVersionLabel();
}

TCustomVersionInfoLabel::~TCustomVersionInfoLabel() {
  if (fVersionInfo) fVersionInfo->RemoveLabel(this);
}

void TCustomVersionInfoLabel::SetVerInfo(TVerInfo* Value) {
  if (fVersionInfo) fVersionInfo->RemoveLabel(this);
  fVersionInfo = Value;
  if (fVersionInfo) fVersionInfo->AddLabel(this);
  UpdateVersionLabel();
}

void TCustomVersionInfoLabel::SetLabelType(TVersionInfoLabelType Value) {
  fLabelType = Value;
  UpdateVersionLabel();
}

void TCustomVersionInfoLabel::SetDisplayFormat(const std::string& Value) {
  fDisplayFormat = Value;
  UpdateVersionLabel();
}

void TCustomVersionInfoLabel::SetUserItemName(const std::string& Value) {
  FUserItemName = Value;
  UpdateVersionLabel();
}

std::string TCustomVersionInfoLabel::CurrentItem() const {
  switch (fLabelType) {
    case ltLibraryName:
      return fVersionInfo->GetLibraryName().string();
    case ltUserItem:
      return fVersionInfo->VersionInfoItemByName(FUserItemName);
    default:
      return fVersionInfo->GetByIndex(static_cast<int>(fLabelType));
  }
}

std::string TCustomVersionInfoLabel::FormatItem(const std::string& displayFormat, const std::string& item) {
  if (TrimText(displayFormat).empty()) return item;
  try {
    // A design text: the platform's Format raises for anything but text conversions of the one
    // argument ("%d", "%s %s", "%1:s", a lone "%"), and then the item stands alone.
    return Format(displayFormat, {item});
  } catch (const EConvertError&) {
    return item;
  }
}

void TCustomVersionInfoLabel::UpdateVersionLabel() {
  // Cleared first: a missing user item raises below and leaves the caption empty.
  setText(QString());
  if (!fVersionInfo) return;
  setText(DisplayText(FormatItem(fDisplayFormat, CurrentItem())));
}

void TCustomVersionInfoLabel::VerInfoDestroyed(TVerInfo* AVerInfo) {
  if (AVerInfo != fVersionInfo) return;
  fVersionInfo = nullptr;
  UpdateVersionLabel();
}

void TVersionInfoLabel::SetShadow(const TShadow& Value) {
  FShadow.Assign(Value);
  update();
}

}  // namespace quor::ui
