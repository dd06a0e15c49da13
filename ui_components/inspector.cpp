/*
 * Turns a list of property descriptors into a tree of items and lets a two-column view show and
 * edit them. A binding runs from the view through the model's Build, which picks a factory for
 * each descriptor and hooks the new item under its parent. Reads go from the view to the model's
 * data and on to the item, which calls the descriptor's getter. Writes go from the delegate's
 * editor or a check box to setData, then to the item and its setter, after which the rows are
 * refreshed. Model indexes carry raw item pointers, so a rebind must commit the open editor before
 * the old items are freed.
 */
#include "ui_components/inspector.h"

#include "ui_components/ui_application.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QValidator>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QToolButton>

#include <algorithm>

namespace quor::ui {

// ---------------------------------------------------------------------------------------------
// Items

TInspectorItem::TInspectorItem(TInspectorProperty aProperty, TInspectorItem* aParent)
    : FProperty(std::move(aProperty)), FParent(aParent), FReadOnly(FProperty.ReadOnly()) {}

TInspectorItem::~TInspectorItem() = default;

// Found by scanning the parent's children, so the cost grows with the number of siblings. The root
// answers 0, and an item that its parent does not hold yet answers -1.
int TInspectorItem::Row() const {
  if (!FParent) return 0;
  const auto& siblings = FParent->FChildren;
  for (std::size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == this) return static_cast<int>(i);
  return -1;
}

int TInspectorItem::Depth() const {
  // Starts at -1 because the invisible root counts as a step: a top-level row takes one step and
  // gets 0, its child gets 1, and the root itself stays at -1.
  int d = -1;
  for (const TInspectorItem* p = FParent; p; p = p->FParent) ++d;
  return d;
}

QString TInspectorItem::DisplayValue() const {
  // Only the displayed text is masked. EditText still returns the real value, so a text editor
  // opened on the row starts with it.
  if (FMasked) return QString(EditText().size(), QLatin1Char('*'));
  return EditText();
}

QString TInspectorItem::EditText() const {
  // A row without a getter has empty text, and so does a value that is neither a string nor an
  // integer.
  if (!FProperty.Get) return {};
  const TInspectorValue v = FProperty.Get();
  if (const auto* s = std::get_if<std::string>(&v)) return QString::fromStdString(*s);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return QString::number(*i);
  return {};
}

// The base class hands the text over as a string whatever the property's kind, which is why
// integer rows override this. Set is called without a test, so a row that is not read-only must
// have a setter.
void TInspectorItem::SetEditText(const QString& text) {
  if (FReadOnly) return;
  FProperty.Set(text.toStdString());
}

bool TInspectorItem::Edit(QWidget*) { return false; }

void TInspectorItem::SetChecked(bool) {}

bool TInspectorItem::Editable() const {
  return !FReadOnly && (FProperty.Kind == TInspectorKind::String || FProperty.Kind == TInspectorKind::Integer);
}

void TInspectorIntegerItem::SetEditText(const QString& text) {
  if (ReadOnly() || text.trimmed().isEmpty()) return;  // an emptied field keeps the value
  bool ok = false;
  // Blanks around the number are dropped, so " 42 " stores 42. Text that is no number, or one
  // beyond 64 bits, leaves ok false and the setter is not called.
  const qlonglong v = text.trimmed().toLongLong(&ok);
  if (ok) Property().Set(std::int64_t{v});
}

QString TInspectorBooleanItem::DisplayValue() const {
  if (FShowAsCheckBox) return {};
  return Checked() ? QStringLiteral("True") : QStringLiteral("False");
}

// A row without a getter counts as unchecked.
bool TInspectorBooleanItem::Checked() const { return Property().Get && InspectorBool(Property().Get()); }

void TInspectorBooleanItem::SetChecked(bool on) {
  if (!ReadOnly()) Property().Set(on);
}

QString TInspectorSetItem::DisplayValue() const {
  const std::int64_t bits = Property().Get ? InspectorInt(Property().Get()) : 0;
  QStringList names;
  // Bit i stands for member i. With members A, B, C and a value of 5 (binary 101) the text is
  // "[A,C]"; a value of 0 gives "[]". Stopping before 63 keeps the shift off the sign bit.
  for (std::size_t i = 0; i < Property().Members.size() && i < 63; ++i)
    if (bits & (std::int64_t{1} << i)) names << QString::fromStdString(Property().Members[i]);
  return QLatin1Char('[') + names.join(QLatin1Char(',')) + QLatin1Char(']');
}

namespace {

// Gives a member row a descriptor with a name and a kind but no getter or setter, since its state
// is one bit of the set's value. An ordinal outside the member list makes at() throw.
TInspectorProperty MemberProperty(TInspectorItem* aSet, int aOrdinal) {
  TInspectorProperty p;
  p.Name = aSet->Property().Members.at(static_cast<std::size_t>(aOrdinal));
  p.Kind = TInspectorKind::Boolean;
  return p;
}

}  // namespace

TInspectorSetMemberItem::TInspectorSetMemberItem(TInspectorItem* aSet, int aOrdinal)
    : TInspectorItem(MemberProperty(aSet, aOrdinal), aSet), FOrdinal(aOrdinal) {
  // Replaces the state the base constructor derived from the bare member descriptor. It is a copy,
  // so a later SetReadOnly on the set does not reach its members.
  SetReadOnly(aSet->ReadOnly());
}

// Reads the whole set through the parent's getter and picks out one bit: with a value of 5,
// ordinal 2 gives 5 >> 2 = 1, checked, while ordinal 1 gives 2, whose lowest bit is 0.
bool TInspectorSetMemberItem::Checked() const {
  return (InspectorInt(Parent()->Property().Get()) >> FOrdinal) & 1;
}

void TInspectorSetMemberItem::SetChecked(bool on) {
  if (ReadOnly()) return;
  // The set is read afresh before one bit is changed, so the other members keep their current
  // state. From 5, checking ordinal 1 stores 7 and unchecking ordinal 0 stores 4.
  std::int64_t bits = InspectorInt(Parent()->Property().Get());
  const std::int64_t bit = std::int64_t{1} << FOrdinal;
  bits = on ? (bits | bit) : (bits & ~bit);
  Parent()->Property().Set(bits);
}

// ---------------------------------------------------------------------------------------------
// Item classes by type name

namespace {

// Build looks entries up by TypeName, while registering and unregistering go by ClassName.
struct TRegisteredItem {
  std::string TypeName;
  std::string ClassName;
  TInspectorItemClass Class;
};

std::vector<TRegisteredItem>& Registered() {
  // Built on the first call, so a registration made during static initialisation finds the list
  // ready.
  static std::vector<TRegisteredItem> list;
  return list;
}

// The fallback for a property whose type name has no registered class. It returns a usable factory
// for every kind: Group and Custom leave the switch and get the plain class item.
TInspectorItemClass ClassForKind(TInspectorKind kind) {
  switch (kind) {
    case TInspectorKind::Integer:
      return [](const TInspectorProperty& p, TInspectorItem* parent) {
        return std::make_unique<TInspectorIntegerItem>(p, parent);
      };
    case TInspectorKind::String:
      return [](const TInspectorProperty& p, TInspectorItem* parent) {
        return std::make_unique<TInspectorStringItem>(p, parent);
      };
    case TInspectorKind::Boolean:
      return [](const TInspectorProperty& p, TInspectorItem* parent) {
        return std::make_unique<TInspectorBooleanItem>(p, parent);
      };
    case TInspectorKind::Set:
      return [](const TInspectorProperty& p, TInspectorItem* parent) {
        return std::make_unique<TInspectorSetItem>(p, parent);
      };
    case TInspectorKind::Group:
    case TInspectorKind::Custom:
      break;
  }
  return [](const TInspectorProperty& p, TInspectorItem* parent) {
    return std::make_unique<TInspectorClassItem>(p, parent);
  };
}

}  // namespace

void RegisterAsDefaultItem(const std::string& aTypeName, const std::string& aClassName, TInspectorItemClass aClass) {
  // The test looks at the class name alone, so registering the same class for a second type name
  // does nothing. Two different classes may share a type name; Build then takes the one registered
  // first.
  if (IsDefaultItemRegistered(aClassName)) return;
  Registered().push_back({aTypeName, aClassName, std::move(aClass)});
}

void UnregisterAsDefaultItem(const std::string& aClassName) {
  auto& list = Registered();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const TRegisteredItem& r) { return r.ClassName == aClassName; }),
             list.end());
}

bool IsDefaultItemRegistered(const std::string& aClassName) {
  const auto& list = Registered();
  return std::any_of(list.begin(), list.end(), [&](const TRegisteredItem& r) { return r.ClassName == aClassName; });
}

// ---------------------------------------------------------------------------------------------
// Model

TInspectorModel::TInspectorModel(QObject* parent)
    : QAbstractItemModel(parent), FRoot(std::make_unique<TInspectorClassItem>(TInspectorProperty{}, nullptr)) {}

TInspectorModel::~TInspectorModel() = default;

void TInspectorModel::SetProperties(const TInspectorProperties& aProperties) {
  beginResetModel();
  // Replacing the root frees the whole old tree, so item pointers obtained earlier, for instance
  // from AllItems, are dead from here on. That is why it happens inside the model reset, which
  // makes views drop their indexes.
  FRoot = std::make_unique<TInspectorClassItem>(TInspectorProperty{}, nullptr);
  try {
    Build(*FRoot, aProperties);
  } catch (...) {
    // A getter of children, a factory or a hook may throw halfway. The partial tree is dropped and
    // the reset ended before the exception goes on, so attached views are left with a valid, empty
    // model.
    FRoot = std::make_unique<TInspectorClassItem>(TInspectorProperty{}, nullptr);
    endResetModel();
    throw;
  }
  endResetModel();
}

// Adds one level of rows under parent and calls itself for nested properties. Parent must already
// be in its final place, because the children keep a pointer to it.
void TInspectorModel::Build(TInspectorItem& parent, const TInspectorProperties& props) {
  std::vector<const TInspectorProperty*> sorted;
  for (const auto& p : props) sorted.push_back(&p);
  // Names that differ only in case compare equal and keep their given order: alpha, Beta, ALPHA
  // becomes alpha, ALPHA, Beta.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TInspectorProperty* a, const TInspectorProperty* b) {
    return QString::fromStdString(a->Name).compare(QString::fromStdString(b->Name), Qt::CaseInsensitive) < 0;
  });
  for (const TInspectorProperty* p : sorted) {
    TInspectorItemClass cls;
    if (!p->TypeName.empty())
      for (const auto& r : Registered())
        if (r.TypeName == p->TypeName) {
          cls = r.Class;
          break;
        }
    // The kind decides only when no registered class matched the type name.
    if (!cls) cls = ClassForKind(p->Kind);
    if (BeforeItemCreate) BeforeItemCreate(*p, cls);
    // A hook that cleared the class drops the row together with everything below it, and
    // AfterItemCreate is not called for it.
    if (!cls) continue;
    std::unique_ptr<TInspectorItem> item = cls(*p, &parent);
    // Taken before the pointer is moved away. The item lives on the heap, so the reference stays
    // good when the parent's vector grows.
    TInspectorItem& ref = *item;
    parent.FChildren.push_back(std::move(item));
    // Member rows are made directly, without a factory, so neither creation hook is called for
    // them.
    if (p->Kind == TInspectorKind::Set)
      for (std::size_t i = 0; i < p->Members.size(); ++i)
        ref.FChildren.push_back(std::make_unique<TInspectorSetMemberItem>(&ref, static_cast<int>(i)));
    if (p->Children) Build(ref, p->Children());
    // Runs after the children exist, so the hook can reach them through the item. For nested
    // properties the inner rows are therefore reported before the outer one.
    if (AfterItemCreate) AfterItemCreate(ref);
  }
}

TInspectorItem* TInspectorModel::ItemOf(const QModelIndex& index) const {
  // The invalid index stands for the root, which lets rowCount and index treat the top level like
  // any other parent.
  if (!index.isValid()) return FRoot.get();
  return static_cast<TInspectorItem*>(index.internalPointer());
}

QModelIndex TInspectorModel::IndexOf(const TInspectorItem* item, int column) const {
  // The counterpart of ItemOf: the root has no row of its own and maps back to the invalid index.
  if (!item || item == FRoot.get()) return {};
  return createIndex(item->Row(), column, const_cast<TInspectorItem*>(item));
}

std::vector<TInspectorItem*> TInspectorModel::AllItems() const {
  std::vector<TInspectorItem*> out;
  std::function<void(const TInspectorItem&)> walk = [&](const TInspectorItem& it) {
    for (const auto& c : it.Children()) {
      // A row is added before its children, which gives display order. The root is not included.
      out.push_back(c.get());
      walk(*c);
    }
  };
  walk(*FRoot);
  return out;
}

QModelIndex TInspectorModel::index(int row, int column, const QModelIndex& parent) const {
  const TInspectorItem* p = ItemOf(parent);
  if (row < 0 || column < 0 || column > 1 || row >= static_cast<int>(p->Children().size())) return {};
  return createIndex(row, column, p->Children()[static_cast<std::size_t>(row)].get());
}

QModelIndex TInspectorModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  // The parent is given in column 0, the only column that rowCount lets have children.
  return IndexOf(ItemOf(child)->Parent());
}

int TInspectorModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() && parent.column() != 0) return 0;
  return static_cast<int>(ItemOf(parent)->Children().size());
}

int TInspectorModel::columnCount(const QModelIndex&) const { return 2; }

QVariant TInspectorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const TInspectorItem* item = ItemOf(index);
  try {
    switch (role) {
      case Qt::DisplayRole:
        return index.column() == 0 ? QString::fromStdString(item->Name()) : item->DisplayValue();
      case Qt::ToolTipRole:  // a name cut at the divider shows whole
        return index.column() == 0 ? QVariant(QString::fromStdString(item->Name())) : QVariant();
      case Qt::EditRole:
        return index.column() == 1 ? item->EditText() : QVariant();
      case Qt::CheckStateRole:
        // Rows without a check box return an empty value rather than Unchecked, since the latter
        // would make the delegate draw a box.
        if (index.column() == 1 && item->HasCheckBox()) return item->Checked() ? Qt::Checked : Qt::Unchecked;
        return {};
      case Qt::FontRole:
      case Qt::BackgroundRole: {
        // One hook supplies both font and background, so it is called for either role and the half
        // not asked for is thrown away. It starts from the font set with SetFont and an invalid
        // colour, which means no background of its own.
        QFont f = FFont;
        QColor bg;
        if (SetItemColors) SetItemColors(*item, f, bg);
        if (role == Qt::FontRole) return f;
        return bg.isValid() ? QVariant(bg) : QVariant();
      }
      default:
        return {};
    }
  } catch (...) {
    // A getter that fails shows nothing; painting must go on.
    return {};
  }
}

// True means that the role was handled and nothing was thrown, not that the value changed: a
// read-only row or an ignored text also ends in true.
bool TInspectorModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != 1) return false;
  TInspectorItem* item = ItemOf(index);
  try {
    if (role == Qt::EditRole) {
      item->SetEditText(value.toString());
    } else if (role == Qt::CheckStateRole) {
      item->SetChecked(value.toInt() == Qt::Checked);
    } else {
      return false;
    }
  } catch (...) {
    TQuorApplication::ShowException(std::current_exception());
    // A setter may have changed something before it threw, so the rows are read again here too.
    RefreshAll();
    return false;
  }
  RefreshAll();
  return true;
}

Qt::ItemFlags TInspectorModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() != 1) return f;
  const TInspectorItem* item = ItemOf(index);
  if (item->Editable()) f |= Qt::ItemIsEditable;
  // A read-only check box still shows its state but cannot be clicked.
  if (item->HasCheckBox() && !item->ReadOnly()) f |= Qt::ItemIsUserCheckable;
  return f;
}

void TInspectorModel::RefreshAll() { RefreshBelow({}); }

// dataChanged covers only rows under one parent, so each level sends its own signal and then
// descends. A level without rows is skipped, as it has no first and last index to name.
void TInspectorModel::RefreshBelow(const QModelIndex& parent) {
  const int n = rowCount(parent);
  if (n == 0) return;
  emit dataChanged(index(0, 0, parent), index(n - 1, 1, parent));
  for (int r = 0; r < n; ++r) RefreshBelow(index(r, 0, parent));
}

// ---------------------------------------------------------------------------------------------
// Delegate

namespace {

// Answers the one style question about the password character and passes all others to the
// underlying style, so the editor otherwise looks unchanged.
class TPasswordCharStyle : public QProxyStyle {
 public:
  explicit TPasswordCharStyle(QChar c) : FChar(c) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return FChar.unicode();
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }

 private:
  QChar FChar;
};

// Any whole number the rows' 64 bits carry: one beyond a row's range reaches the row, which says
// why it refuses it, rather than staying in an editor that neither commits nor closes.
class TWholeNumberValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Invalid makes the line edit refuse the keystroke, so "12a" cannot be typed. A lone sign is
  // Intermediate: it may be typed on the way to "-5" but not committed.
  State validate(QString& input, int&) const override {
    const QString t = input.trimmed();
    if (t.isEmpty()) return Acceptable;  // an emptied field keeps the value
    if (t == QLatin1String("-") || t == QLatin1String("+")) return Intermediate;
    bool ok = false;
    t.toLongLong(&ok);
    return ok ? Acceptable : Invalid;
  }
  // Qt calls this when an editor is to be committed with text that is not acceptable. Clearing a
  // lone sign turns it into the empty text, which is accepted and keeps the old value.
  void fixup(QString& input) const override {
    const QString t = input.trimmed();
    if (t == QLatin1String("-") || t == QLatin1String("+")) input.clear();
  }
};

// A read-only text with a "…" button: the row is edited through a dialog only.
class TButtonEditor : public QWidget {
 public:
  TButtonEditor(QWidget* parent, TInspectorModel& model, TInspectorItem& item, QWidget* owner)
      : QWidget(parent), FText(new QLineEdit(this)), FButton(new QToolButton(this)) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    FText->setReadOnly(true);
    FText->setFrame(false);
    // The display text is used, so a masked row stays masked inside its editor.
    FText->setText(item.DisplayValue());
    FButton->setText(QStringLiteral("…"));
    FButton->setObjectName(QStringLiteral("EditButton"));
    l->addWidget(FText, 1);
    l->addWidget(FButton);
    // Without a filled background the cell painted underneath would show through.
    setAutoFillBackground(true);
    QObject::connect(FButton, &QToolButton::clicked, this, [this, &model, &item, owner] {
      // The dialog takes the focus from the row: the view closes and frees this editor while
      // the dialog runs. Nothing of the editor is touched once Edit returns.
      const QPointer<TButtonEditor> self(this);
      try {
        // Edit stores the value itself; its result only decides whether the rows are refreshed.
        if (item.Edit(owner)) model.RefreshAll();
      } catch (...) {
        TQuorApplication::ShowException(std::current_exception());
      }
      if (self) FText->setText(item.DisplayValue());
    });
  }

 private:
  QLineEdit* FText;
  QToolButton* FButton;
};

}  // namespace

void SetPasswordCharacter(QLineEdit& edit, QChar c) {
  auto* style = new TPasswordCharStyle(c);
  // setStyle does not take ownership, so the style is made a child of the line edit and goes when
  // the edit goes.
  style->setParent(&edit);
  edit.setStyle(style);
  edit.setEchoMode(QLineEdit::Password);
}

TInspectorDelegate::TInspectorDelegate(Tzk_Inspector* view) : QStyledItemDelegate(view), FView(view) {}

QSize TInspectorDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize s = QStyledItemDelegate::sizeHint(option, index);
  // Each row gets the same height whatever its font, which the view's uniform row heights rely on.
  s.setHeight(FView->ItemHeight());
  return s;
}

QWidget* TInspectorDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  if (index.column() != 1) return nullptr;
  TInspectorModel& model = FView->Model();
  TInspectorItem* item = model.ItemOf(index);
  // A null editor tells the view that the cell is not to be edited.
  if (!item->Editable()) return nullptr;
  QWidget* editor = nullptr;
  if (item->HasEditButton()) {
    editor = new TButtonEditor(parent, model, *item, FView->window());
  } else {
    auto* edit = new QLineEdit(parent);
    edit->setFrame(false);
    if (item->Property().Kind == TInspectorKind::Integer) edit->setValidator(new TWholeNumberValidator(edit));
    // Comes after the validator is set, so the hook can replace it. Rows with a button do not pass
    // through this hook.
    if (model.BeforeEdit) model.BeforeEdit(*item, *edit);
    editor = edit;
  }
  // Asking the model for the font brings in what SetItemColors chose, so the text looks the same
  // while it is edited.
  editor->setFont(model.data(index, Qt::FontRole).value<QFont>());
  // Menus open as pop-ups: nothing runs inside an editor that the view may free meanwhile.
  QList<QLineEdit*> texts = editor->findChildren<QLineEdit*>();
  // findChildren does not include the editor itself, so a plain line edit is added by hand; for a
  // button row the inner text field was already found.
  if (auto* edit = qobject_cast<QLineEdit*>(editor)) texts.append(edit);
  for (QLineEdit* edit : texts) {
    edit->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(edit, &QWidget::customContextMenuRequested, edit, [view = FView, edit](const QPoint& p) {
      const QPoint at = edit->mapToGlobal(p);
      if (view->EditorContextMenu && view->EditorContextMenu(at)) return;
      QMenu* menu = edit->createStandardContextMenu();
      // popup returns at once, so no scope here can own the menu and it must delete itself when it
      // closes.
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->popup(at);
    });
  }
  // Remembered for ApplyPendingEdit. The guarded pointer turns null by itself if the editor is
  // deleted some other way.
  FEditor = editor;
  return editor;
}

// A button editor fills in its own text when it is built, so the cast fails for it and nothing
// happens.
void TInspectorDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* edit = qobject_cast<QLineEdit*>(editor)) edit->setText(index.data(Qt::EditRole).toString());
}

void TInspectorDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  auto* edit = qobject_cast<QLineEdit*>(editor);
  // A button editor is no QLineEdit and ends here; its value is stored by the dialog alone.
  if (!edit || edit->isReadOnly()) return;
  // Skipping unchanged text keeps the setter from being called merely because an editor was opened
  // and closed.
  if (edit->text() == index.data(Qt::EditRole).toString()) return;  // nothing typed
  model->setData(index, edit->text(), Qt::EditRole);
}

void TInspectorDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
  // Closed by the view: nothing is left to commit from it, even before it is deleted.
  if (editor == FEditor) FEditor = nullptr;
  QStyledItemDelegate::destroyEditor(editor, index);
}

void TInspectorDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
  // The pen is put back afterwards, since the same painter goes on to draw other cells.
  painter->save();
  painter->setPen(option.palette.color(QPalette::Button));
  const QRect r = option.rect;
  painter->drawLine(r.bottomLeft(), r.bottomRight());
  if (index.column() == 0) painter->drawLine(r.topRight(), r.bottomRight());
  painter->restore();
}

// ---------------------------------------------------------------------------------------------
// View

Tzk_Inspector::Tzk_Inspector(QWidget* parent)
    : QTreeView(parent), FModel(new TInspectorModel(this)), FDelegate(new TInspectorDelegate(this)) {
  setModel(FModel);
  setItemDelegate(FDelegate);
  setHeaderHidden(true);
  setFrameShape(QFrame::NoFrame);
  setUniformRowHeights(true);
  setTextElideMode(Qt::ElideRight);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setAllColumnsShowFocus(true);
  // CurrentChanged opens the editor as soon as a row becomes current, so moving through the rows
  // with the keyboard is enough to start typing.
  setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  header()->setStretchLastSection(true);
  // A selection without focus looks like one with it.
  QPalette pal = palette();
  pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::HighlightedText));
  setPalette(pal);
}

Tzk_Inspector::~Tzk_Inspector() = default;

void Tzk_Inspector::SetInspectObject(const TInspectorProperties& aProperties) {
  // Must come first: the editor belongs to an item of the old object, which SetProperties frees.
  ApplyPendingEdit();
  FModel->SetFont(font());
  FModel->SetProperties(aProperties);
  // A reset leaves the rows collapsed, so those marked as expanded, for example by
  // AfterItemCreate, are opened again here.
  for (TInspectorItem* item : FModel->AllItems())
    if (item->Expanded()) setExpanded(FModel->IndexOf(item), true);
  UpdateDivider();
}

void Tzk_Inspector::ApplyPendingEdit() {
  QWidget* editor = FDelegate->CurrentEditor();
  if (!editor) return;
  // Forgotten before the commit, because the setter may lead back here, for instance by binding
  // another object. The nested call then finds no editor and returns instead of committing twice.
  FDelegate->ForgetEditor();
  commitData(editor);
  // NoHint closes the editor without moving on to edit a neighbouring cell.
  closeEditor(editor, QAbstractItemDelegate::NoHint);
}

void Tzk_Inspector::SetRelativeDivider(int percent) {
  FDivider = std::clamp(percent, 0, 100);
  UpdateDivider();
}

void Tzk_Inspector::SetItemHeight(int h) {
  FItemHeight = std::max(1, h);
  // The height is read through the delegate's size hint, so the rows must be laid out again to
  // take it up.
  doItemsLayout();
}

void Tzk_Inspector::resizeEvent(QResizeEvent* e) {
  QTreeView::resizeEvent(e);
  // The divider is a share of the viewport width, so it is worked out again once the base class
  // has handled the new size.
  UpdateDivider();
}

void Tzk_Inspector::SetNamesFit(bool on) {
  FNamesFit = on;
  UpdateDivider();
}

void Tzk_Inspector::UpdateDivider() {
  const int width = viewport()->width();
  // Names are measured only when wanted and when there are rows; otherwise 0 leaves the percentage
  // alone in charge.
  const int names = FNamesFit && FModel->rowCount() > 0 ? sizeHintForColumn(0) : 0;
  // The names can widen the column up to half the width but never narrow it. At width 300 and
  // divider 30 the share is 90; names needing 200 are capped at 150, so the column gets 150. At
  // divider 60 it stays at 180.
  setColumnWidth(0, std::max(width * FDivider / 100, std::min(names, width / 2)));
}

}  // namespace quor::ui
