/*
 * Exercises the list and dictionary through their shared interfaces, then the small generic
 * helpers. The list tests mostly hold a concrete object and an interface pointer to the same
 * object, so a change made through one is checked through the other. Change notices are checked by
 * an overriding method and an event handler, which must both record the same sequence. The helper
 * tests cover membership, minimum and scoped creation, using a counter of live objects for the
 * last.
 */
#include "foundation/generic_helpers.h"
#include "foundation/interfaced_collections.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quor {
namespace {

// A descendant that overrides the change hook, as the watchdog's list does.
class RecordingList : public TInterfacedList<std::string> {
 public:
  // Item and action in the order they arrived, so a test can compare the whole history and not
  // just the final content.
  std::vector<std::pair<std::string, TCollectionNotification>> seen;
  void Notify(const std::string& item, TCollectionNotification action) override {
    // The inherited method raises OnNotify. Without this call the override would record notices
    // while the event stayed silent.
    TInterfacedList::Notify(item, action);
    seen.emplace_back(item, action);
  }
};

using N = TCollectionNotification;

TEST(InterfacedList, DestroyedWithItsLastReference) {
  // A weak pointer does not keep the list alive, so it can tell when the last owner let go at the
  // end of the inner block.
  std::weak_ptr<Izk_List<int>> weak;
  {
    std::shared_ptr<Izk_List<int>> list = std::make_shared<TInterfacedList<int>>();
    list->Add(1);
    weak = list;
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

TEST(InterfacedList, GetItemOutsideTheRangeRaises) {
  auto list = std::make_shared<TInterfacedList<int>>();
  list->AddRange({10, 20});
  std::shared_ptr<Izk_List<int>> intf = list;
  EXPECT_EQ(intf->GetItem(1), 20);
  // The indexes just outside a list of two: -1 lies before the first item and 2 equals the count.
  for (int index : {-1, 2}) {
    try {
      intf->GetItem(index);
      // Reached only if GetItem returned. Without it, a call that raised nothing would pass
      // unnoticed.
      FAIL() << index;
    } catch (const EArgumentOutOfRangeException& e) {
      EXPECT_STREQ(e.ClassName(), "EArgumentOutOfRangeException");
      EXPECT_EQ(e.Message(), "Argument außerhalb des Bereichs");
    }
  }
  EXPECT_THROW(intf->SetItem(2, 1), EArgumentOutOfRangeException);
  EXPECT_THROW(intf->Delete(-1), EArgumentOutOfRangeException);
  // Insert accepts an index equal to the count, which appends, so the first bad index here is 3
  // and not 2.
  EXPECT_THROW(intf->Insert(3, 1), EArgumentOutOfRangeException);
  // Starts at a valid index but asks for two items where only one is left, so the range end has to
  // be checked too.
  EXPECT_THROW(intf->DeleteRange(1, 2), EArgumentOutOfRangeException);
  // A refused call must leave the content as it was, with no partial deletion.
  EXPECT_EQ(intf->ToArray(), (std::vector<int>{10, 20}));
}

TEST(InterfacedList, EveryChangeReachesTheOverriddenHookThroughTheInterface) {
  auto list = std::make_shared<RecordingList>();
  std::shared_ptr<Izk_List<std::string>> intf = list;
  std::vector<std::pair<std::string, N>> viaEvent;
  // Captures viaEvent by reference. It is declared after the list, so no change may be made to the
  // list once the test body has ended.
  list->OnNotify = [&](const std::string& s, N n) { viaEvent.emplace_back(s, n); };

  intf->Add("a");
  intf->Insert(0, "b");
  intf->SetItem(1, "c");              // a out, c in
  EXPECT_EQ(intf->Extract("b"), "b");  // extracted, not removed
  // A miss returns the default value of the item type and sends no notice, which is why "zz" is
  // absent from the expected history.
  EXPECT_EQ(intf->Extract("zz"), "");  // nothing
  intf->AddRange({"d", "e"});
  EXPECT_EQ(intf->Remove("d"), 1);
  EXPECT_EQ(intf->Remove("d"), -1);
  intf->Exchange(0, 1);  // no notice
  intf->Clear();

  // The content runs [a], [b,a], [b,c], [c], [c,d,e], [c,e], then [e,c] after the exchange. Clear
  // reports items from front to back, so e goes before c.
  std::vector<std::pair<std::string, N>> expected{
      {"a", N::cnAdded},   {"b", N::cnAdded},   {"a", N::cnRemoved}, {"c", N::cnAdded},
      {"b", N::cnExtracted}, {"d", N::cnAdded}, {"e", N::cnAdded},   {"d", N::cnRemoved},
      {"e", N::cnRemoved}, {"c", N::cnRemoved}};
  EXPECT_EQ(list->seen, expected);
  EXPECT_EQ(viaEvent, expected);
  EXPECT_EQ(intf->GetCount(), 0);
}

TEST(InterfacedList, OrderingOperations) {
  TInterfacedList<int> list;
  list.AddRange({5, 1, 4, 1, 3});
  EXPECT_EQ(list.IndexOf(1), 1);
  EXPECT_EQ(list.LastIndexOf(1), 3);
  // The index is the final position: 5 leaves the front and ends at index 4, with the others
  // shifting down by one.
  list.Move(0, 4);
  EXPECT_EQ(list.ToArray(), (std::vector<int>{1, 4, 1, 3, 5}));
  list.Sort();
  EXPECT_EQ(list.ToArray(), (std::vector<int>{1, 1, 3, 4, 5}));
  int at = -1;
  EXPECT_TRUE(list.BinarySearch(3, at));
  EXPECT_EQ(at, 2);
  // On a miss the index is where the value would go to keep the order: 2 fits before the 3 in
  // {1,1,3,4,5}, so at is 2 although nothing was found.
  EXPECT_FALSE(list.BinarySearch(2, at));
  EXPECT_EQ(at, 2);
  // A comparer returns negative, zero or positive. Swapping the operands, b - a, makes the order
  // descending: 5, 4, 3, 1, 1.
  list.Sort([](const int& a, const int& b) { return b - a; });
  EXPECT_EQ(list.First(), 5);
  EXPECT_EQ(list.Last(), 1);
  list.Reverse();
  EXPECT_EQ(list.First(), 1);
  auto e = list.GetEnumerator();
  std::vector<int> walked;
  while (e->MoveNext()) walked.push_back(e->GetCurrent());
  EXPECT_EQ(walked, list.ToArray());
  // An enumerator that has run out stays at the end when asked again.
  EXPECT_FALSE(e->MoveNext());
}

TEST(InterfacedList, SharedPointerItemsCompareByIdentity) {
  TInterfacedList<std::shared_ptr<int>> list;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(1);
  // Both pointers hold the value 1, so a comparison of the pointed-to values would wrongly find b
  // as well.
  list.Add(a);
  EXPECT_TRUE(list.Contains(a));
  EXPECT_FALSE(list.Contains(b));
}

TEST(InterfacedDictionary, MissingAndDuplicateKeys) {
  std::shared_ptr<Izk_Dictionary<std::string, std::string>> d =
      std::make_shared<TInterfacedDictionary<std::string, std::string>>();
  d->Add("FileVersion", "1.0");
  try {
    d->GetItem("ProductName");
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "Element nicht gefunden");
  }
  // SetItem only replaces an existing key. AddOrSetValue is the call that accepts both cases.
  EXPECT_THROW(d->SetItem("ProductName", "x"), EListError);
  EXPECT_THROW(d->Add("FileVersion", "2.0"), EListError);
  EXPECT_FALSE(d->TryAdd("FileVersion", "2.0"));
  d->AddOrSetValue("FileVersion", "3.0");
  d->SetItem("FileVersion", "4.0");
  std::string v;
  EXPECT_TRUE(d->TryGetValue("FileVersion", v));
  EXPECT_EQ(v, "4.0");
  EXPECT_FALSE(d->TryGetValue("fileversion", v));  // keys compare exactly
  EXPECT_TRUE(d->ContainsValue("4.0"));
  auto p = d->ExtractPair("FileVersion");
  EXPECT_EQ(p.second, "4.0");
  EXPECT_EQ(d->GetCount(), 0);
  d->Remove("none");  // no error
}

TEST(GenericHelpers, IsOneOfComparesExactly) {
  EXPECT_FALSE(IsOneOf<std::string>("a", {"A", "b"}));
  EXPECT_TRUE(IsOneOf<std::string>("b", {"A", "b"}));
  EXPECT_FALSE(IsOneOf<int>(1, {}));
}

TEST(GenericHelpers, MinOfTakesTheFirstSmallest) {
  struct Case {
    unsigned char a, b, expected;
  };
  for (auto c : {Case{3, 2, 2}, Case{3, 5, 3}, Case{4, 4, 4}})
    EXPECT_EQ(MinOf<unsigned char>({c.a, c.b}), c.expected);
  // Equal under the comparer: the first one wins.
  using P = std::pair<int, char>;
  // Compares only the number. The two pairs with 1 tie, and the letter shows which one was picked.
  auto byFirst = [](const P& x, const P& y) { return x.first - y.first; };
  EXPECT_EQ(MinOf<P>({{2, 'x'}, {1, 'y'}, {1, 'z'}}, byFirst).second, 'y');
  EXPECT_THROW(MinOf<int>(std::span<const int>()), EArgumentOutOfRangeException);
}

// Counts live instances, so a leak leaves alive above zero and a double destruction takes it
// below.
struct Tracked {
  static int alive;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};
int Tracked::alive = 0;

TEST(GenericHelpers, UseInstanceFreesAlsoWhenTheProcedureRaises) {
  bool called = false;
  UseInstance<Tracked>([&](Tracked&) {
    called = true;
    EXPECT_EQ(Tracked::alive, 1);
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_THROW(UseInstance<Tracked>([](Tracked&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(Tracked::alive, 0);
  UseInstance<Tracked>({});  // creates nothing
  EXPECT_EQ(Tracked::alive, 0);
}

}  // namespace
}  // namespace quor
