// The property inspector: a two-column tree (name, value) over an object's property descriptors
// (inspector_property.h), on Qt's model/view.
//
// TInspectorModel makes one item per property when an object is bound, children sorted by name
// without regard to case (set members stay in ordinal order). Which item class a property gets
// is decided by its kind, by the item class registered for its type name, and last by the
// BeforeItemCreate hook, which may also drop the row. Values are read from the getters on every
// paint, so what a setter refused or adjusted shows at once; every successful edit refreshes
// all rows (a set's text, a count shown elsewhere). A setter's exception goes to the
// application's exception handler and the row keeps its value.
//
// Tzk_Inspector is the view: header hidden, no frame, a divider given as a percentage of the
// width (optionally moved right as far as the names need while the values keep half the
// width; a name cut at the divider shows whole as its tooltip), a fixed item height, 1 px
// lines under each row and at the divider. An editor still
// open is committed with ApplyPendingEdit (Qt would drop its text when the model goes).
#pragma once

#include "ui_components/inspector_property.h"

#include <QAbstractItemModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLineEdit;

namespace quor::ui {

class TInspectorModel;

class TInspectorItem {
 public:
  TInspectorItem(TInspectorProperty aProperty, TInspectorItem* aParent);
  virtual ~TInspectorItem();
  TInspectorItem(const TInspectorItem&) = delete;
  TInspectorItem& operator=(const TInspectorItem&) = delete;
  virtual const char* ClassName() const { return "TInspectorItem"; }

  const TInspectorProperty& Property() const { return FProperty; }
  const std::string& Name() const { return FProperty.Name; }
  TInspectorItem* Parent() const { return FParent; }
  const std::vector<std::unique_ptr<TInspectorItem>>& Children() const { return FChildren; }
  int Row() const;
  // 0 for a top-level row.
  int Depth() const;

  // The value column's text.
  virtual QString DisplayValue() const;
  // The text an editor starts with.
  virtual QString EditText() const;
  // Stores an edited text through the setter; an integer row ignores an empty text.
  virtual void SetEditText(const QString& text);
  // A row edited through a button ("…") instead of typing.
  virtual bool HasEditButton() const { return false; }
  // The button's action; `owner` is the inspector's window. True when the property was set.
  virtual bool Edit(QWidget* owner);
  virtual bool IsBoolean() const { return false; }
  // Check-box state for Boolean rows shown as check boxes and for set members.
  virtual bool HasCheckBox() const { return false; }
  virtual bool Checked() const { return false; }
  virtual void SetChecked(bool on);
  // Whether a text editor may be opened.
  virtual bool Editable() const;

  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool on) { FReadOnly = on; }
  bool Expanded() const { return FExpanded; }
  void SetExpanded(bool on) { FExpanded = on; }
  // Shows the value one '*' per UTF-16 unit.
  bool Masked() const { return FMasked; }
  void SetMasked(bool on) { FMasked = on; }

 protected:
  friend class TInspectorModel;
  std::vector<std::unique_ptr<TInspectorItem>> FChildren;

 private:
  TInspectorProperty FProperty;
  TInspectorItem* FParent;
  bool FReadOnly;
  bool FExpanded = false;
  bool FMasked = false;
};

class TInspectorStringItem : public TInspectorItem {
 public:
  using TInspectorItem::TInspectorItem;
  const char* ClassName() const override { return "TInspectorStringItem"; }
};

class TInspectorIntegerItem : public TInspectorItem {
 public:
  using TInspectorItem::TInspectorItem;
  const char* ClassName() const override { return "TInspectorIntegerItem"; }
  void SetEditText(const QString& text) override;
};

class TInspectorBooleanItem : public TInspectorItem {
 public:
  using TInspectorItem::TInspectorItem;
  const char* ClassName() const override { return "TInspectorBooleanItem"; }
  QString DisplayValue() const override;
  bool IsBoolean() const override { return true; }
  bool HasCheckBox() const override { return FShowAsCheckBox; }
  bool Checked() const override;
  void SetChecked(bool on) override;
  bool Editable() const override { return false; }
  void SetShowAsCheckBox(bool on) { FShowAsCheckBox = on; }

 private:
  bool FShowAsCheckBox = false;
};

// "[member,member]"; one check-box child per member.
class TInspectorSetItem : public TInspectorItem {
 public:
  using TInspectorItem::TInspectorItem;
  const char* ClassName() const override { return "TInspectorSetItem"; }
  QString DisplayValue() const override;
  bool Editable() const override { return false; }
};

class TInspectorSetMemberItem : public TInspectorItem {
 public:
  TInspectorSetMemberItem(TInspectorItem* aSet, int aOrdinal);
  const char* ClassName() const override { return "TInspectorSetMemberItem"; }
  QString DisplayValue() const override { return {}; }
  bool HasCheckBox() const override { return true; }
  bool Checked() const override;
  void SetChecked(bool on) override;
  bool Editable() const override { return false; }

 private:
  int FOrdinal;
};

// A group of rows, or a value shown and edited by a derived class.
class TInspectorClassItem : public TInspectorItem {
 public:
  using TInspectorItem::TInspectorItem;
  const char* ClassName() const override { return "TInspectorClassItem"; }
  QString DisplayValue() const override { return {}; }
  bool Editable() const override { return HasEditButton() && !ReadOnly(); }
};

using TInspectorItemClass = std::function<std::unique_ptr<TInspectorItem>(const TInspectorProperty&, TInspectorItem*)>;

// The item class a property of this type name gets by default. Registering adds the class only
// when no type lists it yet; unregistering removes it from every type.
void RegisterAsDefaultItem(const std::string& aTypeName, const std::string& aClassName, TInspectorItemClass aClass);
void UnregisterAsDefaultItem(const std::string& aClassName);
bool IsDefaultItemRegistered(const std::string& aClassName);

class TInspectorModel : public QAbstractItemModel {
 public:
  explicit TInspectorModel(QObject* parent = nullptr);
  ~TInspectorModel() override;

  // May replace the item class or clear it (no row).
  std::function<void(const TInspectorProperty&, TInspectorItemClass&)> BeforeItemCreate;
  std::function<void(TInspectorItem&)> AfterItemCreate;
  std::function<void(TInspectorItem&, QLineEdit&)> BeforeEdit;
  // Font and background of a row, both columns.
  std::function<void(const TInspectorItem&, QFont&, QColor&)> SetItemColors;

  // Rebuilds the rows for an object; an empty list clears.
  void SetProperties(const TInspectorProperties& aProperties);
  void Clear() { SetProperties({}); }
  // The invisible root; its children are the top-level rows.
  TInspectorItem& Root() { return *FRoot; }
  TInspectorItem* ItemOf(const QModelIndex& index) const;
  QModelIndex IndexOf(const TInspectorItem* item, int column = 0) const;
  // Every row, depth first, in display order.
  std::vector<TInspectorItem*> AllItems() const;
  // Repaints every value (after a change made outside the model).
  void RefreshAll();
  void SetFont(const QFont& f) { FFont = f; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  void Build(TInspectorItem& parent, const TInspectorProperties& props);
  void RefreshBelow(const QModelIndex& parent);

  std::unique_ptr<TInspectorItem> FRoot;
  QFont FFont;
};

class Tzk_Inspector;

class TInspectorDelegate : public QStyledItemDelegate {
 public:
  explicit TInspectorDelegate(Tzk_Inspector* view);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The editor open now, if any.
  QWidget* CurrentEditor() const { return FEditor.data(); }
  void ForgetEditor() { FEditor = nullptr; }

 private:
  Tzk_Inspector* FView;
  mutable QPointer<QWidget> FEditor;
};

class Tzk_Inspector : public QTreeView {
 public:
  explicit Tzk_Inspector(QWidget* parent = nullptr);
  ~Tzk_Inspector() override;

  TInspectorModel& Model() { return *FModel; }
  // Binds an object (commits an open editor first); an empty list clears.
  void SetInspectObject(const TInspectorProperties& aProperties);
  void Clear() { SetInspectObject({}); }
  void ApplyPendingEdit();

  int RelativeDivider() const { return FDivider; }
  void SetRelativeDivider(int percent);
  int ItemHeight() const { return FItemHeight; }
  void SetItemHeight(int h);
  // The divider moves right as far as the names need, as long as the values keep half the width.
  void SetNamesFit(bool on);

  // Asked first when a context menu is wanted over an open editor (at a global position): true
  // when it showed a menu of its own. Otherwise the editor's own edit menu shows.
  std::function<bool(const QPoint& globalPos)> EditorContextMenu;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  friend class TInspectorDelegate;
  void UpdateDivider();

  TInspectorModel* FModel;
  TInspectorDelegate* FDelegate;
  int FDivider = 50;
  int FItemHeight = 17;
  bool FNamesFit = false;
};

// A line editor that masks its text with `c` (Fusion would use a bullet).
void SetPasswordCharacter(QLineEdit& edit, QChar c);

}  // namespace quor::ui
