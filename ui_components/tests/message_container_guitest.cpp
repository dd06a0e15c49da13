/*
 * Checks message items and the list that holds them: naming, change events, lifetime and the
 * dialogs they open. Items are children of the form as well as entries of the list, so either side
 * may free them first; FreeCounter and ItemsOf watch that each one goes exactly once. The dialog
 * test answers its dialogs from a hook, so no user is needed.
 */
#include "ui_components/message_container.h"
#include "ui_components/task_dialog.h"
#include "ui_components/tests/gui_test_env.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <map>
#include <memory>

namespace quor::ui {
namespace {

// qobject_cast would match any QObject: the items carry no meta-object of their own.
int ItemsOf(const QObject& owner) {
  int n = 0;
  // Looks at direct children only, whether or not they are in a list.
  for (QObject* o : owner.children()) n += dynamic_cast<TMessageObject*>(o) != nullptr;
  return n;
}

// Counts how often each item is destroyed (the destroyed signal fires once per real free).
struct FreeCounter {
  std::map<std::string, int> frees;
  void Watch(TMessageObject* item) {
    // The name is copied now and used as the key, so watched items need distinct names. The
    // callback holds a pointer to this counter, which must outlive the items.
    const std::string name = item->objectName().toStdString();
    QObject::connect(item, &QObject::destroyed, [this, name] { ++frees[name]; });
  }
  bool EachOnce(int n) const {
    // A leaked item is missing from the map and makes the size differ; an item freed twice has a
    // count of 2.
    if (static_cast<int>(frees.size()) != n) return false;
    return std::all_of(frees.begin(), frees.end(), [](const auto& p) { return p.second == 1; });
  }
};

TEST(MessageContainerTest, NamesAndChangeEvents) {
  QWidget form;
  auto* taken = new TMessageObject(&form);
  taken->setObjectName(QStringLiteral("messageobject1"));
  TMessageList list(&form);
  int changes = 0;
  TMessageObject* a = list.Add("Text");
  // Names are compared without regard to case, so "messageobject1" already blocks the first
  // number.
  EXPECT_EQ(a->objectName(), "MessageObject2");
  EXPECT_EQ(a->parent(), &form);
  EXPECT_EQ(a->MessageList(), &list);
  a->OnChange = [&](TMessageObject&) { ++changes; };
  a->SetText("Text");
  a->SetTitle("");
  // Assigning the value an item already has, here the same text and an empty title, fires no
  // event.
  EXPECT_EQ(changes, 0);
  a->SetText("Neu");
  a->SetTitle("Titel");
  EXPECT_EQ(changes, 2);

  TMessageObject* b = list.Add("Quelle");
  b->SetTitle("Anderer Titel");
  // Copies the text but not the title, and so raises one change event, not two.
  list.SetItem(0, *b);
  EXPECT_EQ(a->Text(), "Quelle");
  EXPECT_EQ(a->Title(), "Titel");
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(list.GetItem(1), b);
  EXPECT_THROW(list.GetItem(2), EArgumentOutOfRangeException);
  EXPECT_THROW(list.GetItem(-1), EArgumentOutOfRangeException);
  EXPECT_EQ(list.IndexOf(taken), -1);
  list.Delete(taken);  // not in the list: left alone
  EXPECT_EQ(ItemsOf(form), 3);
}

TEST(MessageContainerTest, FreedInAnyOrderEachItemOnce) {
  enum class Order { ItemFirst, ListFirst, FormFirst, FormWithItemsBeforeList };
  for (Order order : {Order::ItemFirst, Order::ListFirst, Order::FormFirst,
                      Order::FormWithItemsBeforeList}) {
    FreeCounter counter;
    auto* form = new QWidget;
    TMessageObject* early = nullptr;
    if (order == Order::FormWithItemsBeforeList) {
      // Created before the list, so the form, which deletes its children in order of creation,
      // frees this item while the list still exists.
      early = new TMessageObject(form);
      early->setObjectName(QStringLiteral("Early"));
      counter.Watch(early);
    }
    auto* list = new TMessageList(form);
    if (early) list->AddItem(early);
    for (int i = 0; i < 3; ++i) counter.Watch(list->Add("T" + std::to_string(i)));
    const int n = list->Count();
    switch (order) {
      case Order::ItemFirst:
        // Deleting an item directly must also take it out of the list, or the list would keep a
        // dangling pointer. Delete below does both steps from the list's side.
        delete list->GetItem(1);
        EXPECT_EQ(list->Count(), n - 1);
        list->Delete(list->GetItem(0));
        EXPECT_EQ(list->Count(), n - 2);
        // The form frees the list and the one item left.
        delete form;
        break;
      case Order::ListFirst:
        delete list;
        // The list frees its items with it, so nothing is left for the form to free again.
        EXPECT_EQ(ItemsOf(*form), 0);
        delete form;
        break;
      case Order::FormFirst:
      case Order::FormWithItemsBeforeList:
        delete form;
        break;
    }
    EXPECT_TRUE(counter.EachOnce(n)) << static_cast<int>(order);
  }
}

TEST(MessageContainerTest, DialogsThroughTheService) {
  QWidget form;
  TMessageList list(&form);
  TMessageObject* msg = list.Add("Die Einstellungen wurden inzwischen geändert.");
  std::vector<std::pair<std::string, std::string>> seen;
  // Runs while each dialog is open; the click ends it and lets MessageDlg return. The hook refers
  // to the local vector, so it is cleared once the dialogs are done.
  Tzk_Dialogs::SetShownHookForTesting([&](Tzk_CustomTaskDialog& d) {
    seen.emplace_back(d.Caption(), d.Title());
    quor::testing::SaveShot(d, "message_object_error");
    d.ClickButton(d.Buttons().size() > 1 ? mrHelp : mrOk);
  });
  EXPECT_EQ(msg->MessageDlg(mtError, {mbOK}, 0), mrOk);
  EXPECT_EQ(msg->MessageDlg(mtError, {mbOK, mbHelp}, 0), 65535);  // -1 as unsigned 16 bits
  Tzk_Dialogs::SetShownHookForTesting({});
  ASSERT_EQ(seen.size(), 2u);
  // Without a title of its own, the message takes both caption and title from the dialog type.
  EXPECT_EQ(seen[0], std::make_pair(std::string("Error"), std::string("Error")));

  TMessageObject* caption = list.Add("%s Einstellungen");
  auto box = caption->CreateMessageDialogFmt({"Quor-Dorvane"}, mtWarning, {mbNo, mbYes});
  EXPECT_EQ(box->text(), "Quor-Dorvane Einstellungen");
  EXPECT_EQ(box->windowTitle(), "Warning");
  ASSERT_EQ(box->buttons().size(), 2);
  // Yes is the default button although No comes first in the request.
  EXPECT_EQ(box->defaultButton()->property("modalResult").toInt(), mrYes);
  EXPECT_THROW(caption->RaiseExceptionFmt<EComponentError>({"Quor-Dorvane"}), EComponentError);
  try {
    msg->RaiseException();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Die Einstellungen wurden inzwischen geändert.");
  }
}

}  // namespace
}  // namespace quor::ui
