/*
 * Checks the scaling arithmetic at chosen screen resolutions and how a scaler's own percentage is
 * loaded from and saved to the registry. The main scaler follows the DPI; a derived one multiplies
 * its stored percentage with it. Since that percentage is read on creation, the tests write the
 * registry value first and create the scaler afterwards.
 */
#include "ui_components/scaler.h"

#include "platform/registry.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quor::ui {
namespace {

class TLabelScaler : public Tzk_ScalerWork {
 public:
  const char* ClassName() const override { return "TLabelScaler"; }
  std::string GetScalerGUID() const override { return "{DD5602F9-0055-4247-8C0A-E92D0EB1A487}"; }
};

class TSpyScaler : public TLabelScaler {
 public:
  // Counts the call and passes it on, so the percentage really changes.
  void SetScalePercent(int value) override {
    ++calls;
    Tzk_ScalerWork::SetScalePercent(value);
  }
  int calls = 0;
};

// The name of the registry value, which must equal what TLabelScaler returns as its GUID.
constexpr const char* kGuid = "{DD5602F9-0055-4247-8C0A-E92D0EB1A487}";

class ScalerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetScreenDpiForTesting(0);
    ::unsetenv("QUOR_TEST_REGISTRY_READONLY");
  }
  // Opens the key, creating it if needed, and returns the same object, so a write can be chained
  // and later reads use the open key.
  static plat::TRegistry& Key(plat::TRegistry& reg) {
    EXPECT_TRUE(reg.OpenKey("\\Software\\Quor Software\\Scaling", true));
    return reg;
  }
  quor::testing::TempStoreRoot store_{"quor-scaler"};
};

TEST_F(ScalerTest, MainScalerFollowsTheDpi) {
  SetScreenDpiForTesting(96);
  Tzk_ScalerWork* m = GetMainScaler();
  EXPECT_EQ(m->ScalePercent(), 100);
  EXPECT_FALSE(m->Scaled());
  EXPECT_EQ(m->ScaleValue(10), 10);
  EXPECT_EQ(m->ScaleValueReverse(15), 15);
  EXPECT_EQ(m->ScaleValuePartial(10, .5), 10);
  QRect r(1, 2, 30, 40);
  EXPECT_FALSE(m->ScaleRect(r));
  EXPECT_FALSE(Tzk_Scaler::IsNativeScaled());

  SetScreenDpiForTesting(120);
  // 120 / 96 gives 125 percent. The scaler is fetched again after each change of DPI.
  m = GetMainScaler();
  EXPECT_EQ(m->ScalePercent(), 125);
  EXPECT_EQ(m->ScaleValue(10), 13);  // 12.5 away from zero
  EXPECT_EQ(m->ScaleValueReverse(15), 12);
  // Half of the extra 25 percent applies; 7 * 1.12 = 7.84 rounds to 8.
  EXPECT_EQ(m->ScaleValuePartial(7, .5), 8);  // factor 112.5 -> 112
  EXPECT_TRUE(Tzk_Scaler::IsNativeScaled());

  SetScreenDpiForTesting(144);
  m = GetMainScaler();
  EXPECT_EQ(m->ScaleValue(10), 15);
  EXPECT_EQ(m->ScaleValueReverse(15), 10);
  EXPECT_EQ(m->ScaleValuePartial(10, .5), 13);  // factor 125
  // A part of -1 leaves the value at 100 percent instead of 50, and a part of 5 stops at 200
  // percent instead of 350.
  EXPECT_EQ(m->ScaleValuePartial(10, -1), 10);
  EXPECT_EQ(m->ScaleValuePartial(10, 5), 20);
  r = QRect(QPoint(10, 20), QSize(30, 40));
  EXPECT_TRUE(m->ScaleRect(r));
  EXPECT_EQ(r, QRect(QPoint(15, 30), QSize(45, 60)));
  EXPECT_EQ(m->GetScaler(), m);

  SetScreenDpiForTesting(192);
  EXPECT_EQ(GetMainScaler()->ScalePercent(), 200);
}

TEST_F(ScalerTest, DerivedScalerMultipliesWithTheMainScaler) {
  plat::TRegistry reg;
  Key(reg).WriteString(kGuid, "90");
  SetScreenDpiForTesting(144);
  auto s = CreateScaler<TLabelScaler>();
  EXPECT_EQ(s->ScalePercent(), 90);
  // 90 percent of its own times 150 percent from the DPI gives 135; the native value below leaves
  // the DPI out.
  EXPECT_EQ(s->ScalePercentActual(), 135);
  EXPECT_EQ(s->ScaleValue(100), 135);
  EXPECT_EQ(s->ScaleValueNative(100), 90);
  EXPECT_FALSE(s->Modified());

  struct Case { int dpi; const char* own; int eff; };
  // Both products end in a half and go to the even neighbour.
  for (const Case& c : {Case{120, "110", 138}, Case{120, "50", 62}}) {  // 137.5 -> 138, 62.5 -> 62
    SetScreenDpiForTesting(c.dpi);
    Key(reg).WriteString(kGuid, c.own);
    EXPECT_EQ(CreateScaler<TLabelScaler>()->ScalePercentActual(), c.eff) << c.own;
  }
}

TEST_F(ScalerTest, InvalidStoredPercentsAreRewrittenAsText) {
  SetScreenDpiForTesting(96);
  struct Case { const char* name; std::function<void(plat::TRegistry&)> put; };
  const Case cases[] = {
      {"0", [](plat::TRegistry& r) { r.WriteString(kGuid, "0"); }},
      {"1", [](plat::TRegistry& r) { r.WriteString(kGuid, "1"); }},
      {"missing", [](plat::TRegistry& r) { r.DeleteValue(kGuid); }},
      {"abc", [](plat::TRegistry& r) { r.WriteString(kGuid, "abc"); }},
      {"dword", [](plat::TRegistry& r) { r.WriteInteger(kGuid, 150); }},
      {"above the bound", [](plat::TRegistry& r) { r.WriteString(kGuid, "2000000000"); }},
      {"10001", [](plat::TRegistry& r) { r.WriteString(kGuid, "10001"); }},
  };
  for (const Case& c : cases) {
    plat::TRegistry reg;
    c.put(Key(reg));
    auto s = CreateScaler<TLabelScaler>();
    EXPECT_EQ(s->ScalePercent(), 100) << c.name;
    // The dword case holds a plausible 150 but has the wrong type, so it is replaced by text as
    // well.
    EXPECT_EQ(reg.GetDataType(kGuid), plat::TRegDataType::rdString) << c.name;
    EXPECT_EQ(reg.ReadString(kGuid), "100") << c.name;
  }
  plat::TRegistry reg;
  Key(reg).WriteString(kGuid, "175");
  EXPECT_EQ(CreateScaler<TLabelScaler>()->ScalePercent(), 175);  // no upper bound short of damage
  // The largest percentage accepted; 10001 above is already reset to 100.
  Key(reg).WriteString(kGuid, "10000");
  EXPECT_EQ(CreateScaler<TLabelScaler>()->ScalePercent(), 10000);
}

TEST_F(ScalerTest, ReadOnlyHiveStillCreatesAt100) {
  ::setenv("QUOR_TEST_REGISTRY_READONLY", "HKCU", 1);
  // Creating a scaler tolerates the failed write of the default, whereas an explicit save throws.
  auto s = CreateScaler<TLabelScaler>();
  EXPECT_EQ(s->ScalePercent(), 100);
  try {
    s->SaveToRegistry();
    ADD_FAILURE() << "saved into a read-only hive";
  } catch (const plat::ERegistryException& e) {
    // Only the end of the message is compared, which names the key.
    const std::string suffix = "\r\r in Registrierung Software\\Quor Software\\Scaling\\";
    EXPECT_EQ(e.Message().substr(e.Message().size() - suffix.size()), suffix) << e.Message();
  }
}

TEST_F(ScalerTest, AsText) {
  SetScreenDpiForTesting(144);
  auto s = CreateScaler<TLabelScaler>();
  EXPECT_EQ(s->AsText(true), "100\u202F% (Effektiv 150\u202F%)");
  EXPECT_EQ(s->AsText(false), "100\u202F%");
  // The existing scaler follows the new DPI. The effective part is left out once it equals the
  // scaler's own percentage.
  SetScreenDpiForTesting(96);
  EXPECT_EQ(s->AsText(true), "100\u202F%");
}

TEST_F(ScalerTest, VirtualScaleOnlyOnTheMainScalerAt96Dpi) {
  SetScreenDpiForTesting(96);
  Tzk_ScalerWork* m = GetMainScaler();
  m->SetVirtualScale(40);
  // 40 is raised to 66, and the second call, with 120, no longer changes it.
  EXPECT_EQ(m->ScalePercent(), 66);
  EXPECT_TRUE(m->IsVirtual());
  m->SetVirtualScale(120);
  EXPECT_EQ(m->ScalePercent(), 66);

  SetScreenDpiForTesting(144);
  // At 144 DPI the call has no effect and the real 150 percent stays.
  GetMainScaler()->SetVirtualScale(120);
  EXPECT_EQ(GetMainScaler()->ScalePercent(), 150);
  EXPECT_FALSE(GetMainScaler()->IsVirtual());

  auto s = CreateScaler<TLabelScaler>();
  try {
    s->SetVirtualScale(120);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Tzk_Scaler.IsVirtual darf ausschließlich im HauptScaler gesetzt werden.");
  }
  try {
    GetMainScaler()->WriteScalePercent(120);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "ScalePercent darf nur in Ableitungen gesetzt werden");
  }
  s->WriteScalePercent(120);
  EXPECT_EQ(s->ScalePercent(), 120);
  EXPECT_TRUE(s->Modified());
}

TEST_F(ScalerTest, ScaleClassesPushesOnlyANewValue) {
  CreateScaleClasses();
  auto spy = CreateScaler<TSpyScaler>();
  // Only a raw pointer is handed over; spy still owns the scaler and outlives the list, which is
  // freed below.
  ScaleClasses()->Add(typeid(TSpyScaler), spy.get());
  // The scaler already stands at 100, so nothing is pushed.
  ScaleClasses()->SetScaleValue(100);
  EXPECT_EQ(spy->calls, 0);
  ScaleClasses()->SetScaleValue(120);
  EXPECT_EQ(spy->calls, 1);
  EXPECT_EQ(spy->ScalePercent(), 120);
  EXPECT_EQ(ScaleClasses()->Find(typeid(TSpyScaler)), spy.get());
  FreeScaleClasses();
  EXPECT_EQ(ScaleClasses(), nullptr);
}

}  // namespace
}  // namespace quor::ui
