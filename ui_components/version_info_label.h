// The label showing one item of a TVerInfo (the program's own version record or a library's),
// optionally through a format such as "© %s".
#pragma once

#include "foundation/version_info.h"

#include <QColor>
#include <QLabel>

#include <string>

namespace quor::ui {

enum TVersionInfoLabelType {
  ltLibraryName,
  ltCompanyName,
  ltFileDescription,
  ltFileVersion,
  ltInternalName,
  ltLegalCopyRight,
  ltLegalTrademarks,
  ltOriginalFileName,
  ltProductName,
  ltProductVersion,
  ltComments,
  ltUserItem
};

// Shadow settings a window can give a version label. They are kept, not drawn: a disabled
// label takes the palette's disabled look instead.
class TShadow {
 public:
  bool Enabled = true;
  QColor Color = Qt::black;
  int ShadowSpaceX = 1;
  int ShadowSpaceY = 1;
  void Assign(const TShadow& source) { *this = source; }
};

// The label behaviour without the shadow. Attaches itself to its TVerInfo and detaches when it
// goes; a TVerInfo that goes first makes it forget the component and show nothing.
class TCustomVersionInfoLabel : public QLabel, public IVersionInfoLabel {
 public:
  explicit TCustomVersionInfoLabel(QWidget* parent = nullptr);
  ~TCustomVersionInfoLabel() override;

  TVerInfo* GetVerInfo() const { return fVersionInfo; }
  // The setters update the caption; an ltUserItem whose item is missing raises from them.
  void SetVerInfo(TVerInfo* Value);
  TVersionInfoLabelType GetLabelType() const { return fLabelType; }
  void SetLabelType(TVersionInfoLabelType Value);
  const std::string& GetDisplayFormat() const { return fDisplayFormat; }
  void SetDisplayFormat(const std::string& Value);
  const std::string& GetUserItemName() const { return FUserItemName; }
  void SetUserItemName(const std::string& Value);

  void UpdateVersionLabel() override;
  void VerInfoDestroyed(TVerInfo* AVerInfo) override;

  // The caption for an item: DisplayFormat applied with the item as its one text argument, or
  // the item itself when the format is blank or does not take exactly that.
  static std::string FormatItem(const std::string& displayFormat, const std::string& item);

 private:
  std::string CurrentItem() const;

  TVerInfo* fVersionInfo = nullptr;
  TVersionInfoLabelType fLabelType = ltFileVersion;
  std::string fDisplayFormat;
  std::string FUserItemName;
};

// The version label the windows place (file description, file version, copyright).
class TVersionInfoLabel : public TCustomVersionInfoLabel {
 public:
  explicit TVersionInfoLabel(QWidget* parent = nullptr) : TCustomVersionInfoLabel(parent) {}
  const TShadow& GetShadow() const { return FShadow; }
  void SetShadow(const TShadow& Value);

 private:
  TShadow FShadow;
};

}  // namespace quor::ui
