// Set-points between the runtime and the inputs, with the footer reset and the change marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class Transfer : public testing_support::PanelTest {
 protected:
  Tavrel& panel() {
    standardMachine();
    return create();
  }
  static Variant i16(int v) { return Variant(static_cast<int16_t>(v)); }
  // A changed set-point in each of the six zones, so that an accept writes all of them.
  static void changeEveryZone(Tavrel& p) {
    for (int z = 1; z <= 6; ++z) p.SollWert(Tavrel::slotOf(z, 1)).Value(i16(100 + z));
  }
};

TEST_F(Transfer, ReadShowsTheLowerToleranceNegatedAndKeepsTypes) {
  auto& p = panel();
  vars->set(setVar(2), array({Variant(180.5), i16(10), Variant(12.5f), i16(4), Variant::ofLong(100000), Variant(6.0)}));
  p.WerteLesen();
  EXPECT_EQ(p.SollWert(7).Value(), Variant(180.5));
  EXPECT_EQ(p.SollWert(8).Value(), i16(-10));
  EXPECT_EQ(p.SollWert(9).Value(), Variant(12.5f));
  EXPECT_EQ(p.SollWert(10).Value(), i16(4));
  EXPECT_EQ(p.SollWert(11).Value(), Variant::ofLong(100000));
  EXPECT_EQ(p.SollWert(12).Value(), Variant(6.0));
  EXPECT_EQ(p.SollWert(1).Value(), i16(201));
  EXPECT_EQ(p.SollWert(36).Value(), i16(3));
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Transfer, ReadsTheZonesOfThePageInOrder) {
  auto& p = panel();
  for (int page : {1, 4}) {
    SCOPED_TRACE("page " + std::to_string(page));
    p.Seite = static_cast<uint8_t>(page);
    vars->clearLog();
    p.WerteLesen();
    std::vector<std::string> expected;
    for (int z = 1; z <= 6; ++z) expected.push_back(setVar((page - 1) * 6 + z));
    expected.push_back(fakes::var::Anzahl);  // the footer unlock's machine key rule
    EXPECT_THAT(vars->readNames(), ElementsAreArray(expected));
    EXPECT_THAT(vars->writes(), IsEmpty());
  }
  EXPECT_EQ(p.SollWert(36).Value(), i16(3));
  EXPECT_EQ(p.SollWert(31).Value(), i16(224));
}

TEST_F(Transfer, AZoneWhoseReadFailsKeepsItsValues) {
  auto& p = panel();
  p.WerteLesen();
  vars->set(setVar(2), ints({300, 30, 30, 3, 3, 3}));
  vars->set(setVar(3), ints({400, 40, 40, 4, 4, 4}));
  vars->failRead(setVar(3));
  p.WerteLesen();
  EXPECT_THAT(reportedProcedures(), ElementsAre("WerteLesen"));
  EXPECT_EQ(p.SollWert(7).Value(), i16(300));
  // Zone 3 still shows its own earlier values, not zone 2's.
  EXPECT_EQ(p.SollWert(13).Value(), i16(203));
  EXPECT_EQ(p.SollWert(14).Value(), i16(-10));
  EXPECT_EQ(p.SollWert(19).Value(), i16(204));
}

TEST_F(Transfer, WriteStoresTheInputsBackWithTheToleranceNegated) {
  auto& p = panel();
  p.WerteLesen();
  p.SollWert(1).Value(Variant(190.5));
  p.SollWert(2).Value(i16(-12));
  p.SollWert(6).Value(i16(9));
  vars->clearLog();
  p.WerteSchreiben();
  EXPECT_EQ(vars->value(setVar(1)), array({Variant(190.5), i16(12), i16(20), i16(1), i16(2), i16(9)}));
  EXPECT_EQ(vars->value(setVar(2)), ints({202, 10, 20, 1, 2, 3}));
  EXPECT_EQ(vars->value(marker()), i16(1));
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Transfer, WriteOrderWithOneZoneFailingToRead) {
  auto& p = panel();
  p.Seite = 2;
  p.WerteLesen();
  changeEveryZone(p);
  vars->clearLog();
  vars->failRead(setVar(9));
  p.WerteSchreiben();
  std::vector<std::string> calls;
  for (const auto& c : vars->calls()) calls.push_back((c.kind == fakes::VarCall::Write ? "write " : "read ") + c.name);
  EXPECT_THAT(calls, ElementsAre("read " + setVar(7), "write " + setVar(7), "read " + setVar(8), "write " + setVar(8),
                                 "read " + setVar(9), "read " + setVar(10), "write " + setVar(10), "read " + setVar(11),
                                 "write " + setVar(11), "read " + setVar(12), "write " + setVar(12), "write " + marker(),
                                 "read " + fakes::var::Anzahl));
  EXPECT_EQ(vars->writes().back().value, i16(1));
  EXPECT_EQ(vars->writes().back().value.type(), VarType::Integer);
  // The zone that could not be read is never written, neither with another zone's values
  // nor with an empty value.
  EXPECT_EQ(vars->value(setVar(9)), ints({209, 10, 20, 1, 2, 3}));
  EXPECT_THAT(reportedProcedures(), ElementsAre("WerteSchreiben"));
}

TEST_F(Transfer, AFailingZoneWriteStillWritesTheOthersAndTheMarker) {
  auto& p = panel();
  p.WerteLesen();
  changeEveryZone(p);
  vars->clearLog();
  vars->failWrite(setVar(3));
  p.WerteSchreiben();
  std::vector<std::string> written;
  for (const auto& w : vars->writes()) written.push_back(w.name);
  EXPECT_THAT(written, ElementsAre(setVar(1), setVar(2), setVar(3), setVar(4), setVar(5), setVar(6), marker()));
  EXPECT_TRUE(vars->writes()[2].failed);
  EXPECT_THAT(reportedProcedures(), ElementsAre("WerteSchreiben"));
  // The zone that was not written shows the machine's value again, the others the new ones.
  EXPECT_EQ(p.SollWert(13).Value(), i16(203));
  EXPECT_EQ(p.SollWert(19).Value(), i16(104));
}

TEST_F(Transfer, AValueThatCannotBeNegatedIsReportedAndTheRestIsWritten) {
  auto& p = panel();
  p.WerteLesen();
  p.SollWert(2).Value(i16(-32768));
  p.SollWert(3).Value(i16(25));
  p.WerteSchreiben();
  EXPECT_THAT(reportedProcedures(), ElementsAre("WerteSchreiben"));
  // Element 1 keeps what the runtime had; the other elements carry the inputs, which then
  // show what was written.
  EXPECT_EQ(vars->value(setVar(1)), ints({201, 10, 25, 1, 2, 3}));
  EXPECT_EQ(p.SollWert(2).Value(), i16(-10));
  EXPECT_EQ(vars->value(marker()), i16(1));
}

// What an edit did to keys 10 and 11 (accept and discard pictures and captions) is undone.
TEST_F(Transfer, BothTransfersResetKeysTenAndEleven) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "WerteSchreiben" : "WerteLesen");
    auto& p = panel();
    p.TastenStatus(10).BildName = "Standard\\F_Ok_1280.gif";
    p.TastenStatus(10).Vorhanden = false;
    p.WerteGeaendert = true;
    for (int k : {10, 11}) {
      p.Fußzeile.Grafik(k, k == 10 ? "Standard\\OK.wmf" : "Standard\\ESC.wmf");
      p.Fußzeile.TextNummer(k, 10000);
      p.Fußzeile.Aktiv(k, true);
      p.Fußzeile.Farbe(k, kGruen);
    }
    p.TastenFarbe(10) = kGruen;
    write ? p.WerteSchreiben() : p.WerteLesen();
    EXPECT_FALSE(p.WerteGeaendert);
    EXPECT_EQ(p.Fußzeile.Grafik(10), "Standard\\F_Ok_1280.gif");
    EXPECT_EQ(p.Fußzeile.Grafik(11), "Standard\\F_Exit_1280.gif");
    EXPECT_EQ(p.Fußzeile.TextNummer(10), 1110);
    EXPECT_EQ(p.Fußzeile.TextNummer(11), 1111);
    EXPECT_EQ(p.Fußzeile.Farbe(10), kGrau);
    EXPECT_EQ(p.TastenFarbe(10), kGrau);
    EXPECT_FALSE(p.Fußzeile.Aktiv(10));  // not configured for this machine
    EXPECT_TRUE(p.Fußzeile.Aktiv(11));
  }
}

TEST_F(Transfer, CaptionNumbersFollowTheMachineAndOverflowIsReported) {
  struct Case {
    int16_t maschine;
    int16_t key10, key11;
    int reports;
  };
  for (auto c : {Case{3, 1310, 1311, 0}, Case{317, 32710, 32711, 0}, Case{318, 777, 778, 2}}) {
    SCOPED_TRACE("machine " + std::to_string(c.maschine));
    auto& p = panel();
    reporter->reports.clear();
    p.Maschine = c.maschine;
    p.Fußzeile.TextNummer(10, 777);
    p.Fußzeile.TextNummer(11, 778);
    p.WerteLesen();
    EXPECT_EQ(p.Fußzeile.TextNummer(10), c.key10);
    EXPECT_EQ(p.Fußzeile.TextNummer(11), c.key11);
    EXPECT_EQ(reportsFrom("WerteLesen"), c.reports);
  }
}

TEST_F(Transfer, EveryReadFailingStillClearsTheChangeFlagAndUnlocks) {
  auto& p = panel();
  for (int a = 1; a <= 6; ++a) vars->failRead(setVar(a));
  p.WerteGeaendert = true;
  p.Fußzeile.Aktiv(11, false);
  p.WerteLesen();
  EXPECT_FALSE(p.WerteGeaendert);
  EXPECT_TRUE(p.Fußzeile.Aktiv(11));
  EXPECT_EQ(reportsFrom("WerteLesen"), 6);
}

TEST_F(Transfer, EndSequencePresentsTheSetPointsAndPlacesTheMarkers) {
  auto& p = panel();
  p.ZonenTab(5).Pass = 9;  // above level 3
  p.SollWert(1).TextColor(kMarkiert);
  p.WerteLesen();
  EXPECT_FALSE(p.SollWert(5).Enabled());
  EXPECT_EQ(p.SollWert(1).TextColor(), kSchwarz);
  // Zone 1: set-point 201, so the knob at 2460 + 201 * 24 = 7284, cut to 7275.
  EXPECT_FLOAT_EQ(p.Knopf(1).Left(), 7275);
}

// A read while a change is pending: the edited input keeps the operator's value, the others
// take the machine's; a zone that cannot be read keeps what it shows, and the footer, flags
// and colours are not touched, whichever step fails.
TEST_F(Transfer, AReadDuringAnEditMergesAndSurvivesEveryFailingRead) {
  for (int failing = 0; failing <= 6; ++failing) {
    SCOPED_TRACE("failing zone " + std::to_string(failing));
    auto& p = panel();
    p.WerteLesen();
    p.SollWert(7).Value(i16(150));
    p.SollWert(7).TextColor(kMarkiert);
    p.Eingabemaske_EingabeAenderung();  // the change notification: keys 10 and 11 armed
    for (int a = 1; a <= 6; ++a) vars->set(setVar(a), ints({100 + a, 5, 6, 7, 8, 9}));
    if (failing) vars->failRead(setVar(failing), fakes::Times::Once);
    reporter->reports.clear();
    p.WerteLesen();
    EXPECT_EQ(reportsFrom("WerteLesen"), failing ? 1 : 0);
    EXPECT_EQ(p.SollWert(7).Value(), i16(150));
    EXPECT_EQ(p.SollWert(7).TextColor(), kMarkiert);
    for (int z : {1, 3, 6}) {
      const int slot = Tavrel::slotOf(z, 1);
      EXPECT_EQ(p.SollWert(slot).Value(), i16(z == failing ? 200 + z : 100 + z)) << "zone " << z;
      EXPECT_EQ(p.SollWert(slot + 1).Value(), i16(z == failing ? -10 : -5)) << "zone " << z;
    }
    EXPECT_TRUE(p.WerteGeaendert);
    EXPECT_EQ(p.Fußzeile.Grafik(10), "Standard\\OK.wmf");
    // The accept writes zone 2 only, with the machine's other values.
    vars->clearLog();
    p.Fußzeile_TasteClick(10);
    EXPECT_THAT(vars->writtenNames(), ElementsAre(setVar(2), marker()));
    EXPECT_EQ(vars->value(setVar(2)), ints({150, 5, 6, 7, 8, 9}));
  }
}

}  // namespace
}  // namespace tavrel
