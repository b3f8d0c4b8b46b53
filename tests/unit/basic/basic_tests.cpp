// The language runtime: conversions, arithmetic, the two number texts, fixed arrays and
// the classic error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/basic/Convert.h"
#include "platform/basic/FixedArray.h"
#include "platform/basic/RuntimeError.h"
#include "platform/basic/Shared.h"
#include "platform/basic/Variant.h"

namespace tavrel {
namespace {

// The error number a call raises, or nothing when it returns.
template <class F>
std::optional<int32_t> errorOf(F&& f) {
  // Only a RuntimeError is turned into a number; any other exception passes through and fails the
  // test that called.
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.Number();
  }
  // An empty optional is unequal to each error number, so a call that wrongly succeeds fails the
  // comparison.
  return std::nullopt;
}

struct IntCase {
  double in;
  std::optional<int32_t> out;  // nothing: Overflow
};

TEST(CInt, RoundsHalfToEvenAndOverflowsOutsideInteger) {
  // Rounding comes before the range check. 32767.5 goes to the even 32768 and overflows, while
  // -32768.5 goes to the even -32768 and still fits. NAN needs care, because both "too small" and
  // "too large" are false for it.
  const IntCase cases[] = {
      {0.5, 0},          {1.5, 2},        {2.5, 2},     {-0.5, 0},       {-1.5, -2},
      {-2.5, -2},        {0.49, 0},       {0.51, 1},    {32767.4, 32767}, {32767.5, std::nullopt},
      {-32768.5, -32768}, {-32768.51, std::nullopt}, {1e10, std::nullopt}, {NAN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CInt(" + std::to_string(c.in) + ")");
    if (c.out) {
      EXPECT_EQ(CInt(c.in), *c.out);
      // A Double inside a Variant must round just like the plain double.
      EXPECT_EQ(CInt(Variant(c.in)), *c.out);
    } else {
      EXPECT_EQ(errorOf([&] { CInt(c.in); }), Err::Overflow);
    }
  }
}

TEST(CLng, BoundsOfLong) {
  // The same order at the bounds of Long: 2147483647.5 becomes 2147483648 and overflows,
  // -2147483648.5 becomes -2147483648 and fits.
  const IntCase cases[] = {
      {2147483647.4, 2147483647}, {2147483647.5, std::nullopt}, {-2147483648.5, INT32_MIN},
      {-2147483648.6, std::nullopt}, {2.5, 2}, {3.5, 4}, {-70000.2, -70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CLng(" + std::to_string(c.in) + ")");
    if (c.out)
      EXPECT_EQ(CLng(c.in), *c.out);
    else
      EXPECT_EQ(errorOf([&] { CLng(c.in); }), Err::Overflow);
  }
}

TEST(Int, Floors) {
  // Rounds towards minus infinity; cutting off the fraction would give 0 here.
  EXPECT_EQ(Int(-0.5), -1);
  EXPECT_EQ(Int(-2.0), -2);
  EXPECT_EQ(Int(2.99), 2);
  EXPECT_EQ(Int(0.0), 0);
}

TEST(StringToNumber, OnlyWhenTheStringIsANumber) {
  // Blanks around the number, a plus sign, an exponent and a missing digit on one side of the
  // point are accepted.
  const std::pair<const char*, double> numbers[] = {
      {"12", 12}, {" -5.5 ", -5.5}, {"1E+3", 1000}, {".5", 0.5}, {"+7", 7}, {"300", 300}, {" 150", 150}, {"2.", 2},
  };
  for (const auto& [text, value] : numbers) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CDbl(Variant(text)), value);
  }
  // strtod alone would not do: it takes "0x10", "inf" and "nan", and reads the 12 of "12a". The
  // whole text must be a decimal number, with a point and not a comma.
  const char* notNumbers[] = {"", " ", "abc", "12a", "1,5", "0x10", "inf", "nan", "--1", "1e", ".", "1.2.3", "- 1"};
  for (const char* text : notNumbers) {
    SCOPED_TRACE(std::string("'") + text + "'");
    EXPECT_EQ(errorOf([&] { CDbl(Variant(text)); }), Err::TypeMismatch);
    EXPECT_EQ(errorOf([&] { CInt(Variant(text)); }), Err::TypeMismatch);
  }
}

TEST(Null, FalseAsBooleanTypeMismatchAsNumber) {
  // A condition on Null simply does not hold, but a number cannot be made from it, so the numeric
  // conversions raise an error.
  EXPECT_FALSE(CBool(Variant::null()));
  EXPECT_EQ(errorOf([] { CDbl(Variant::null()); }), Err::TypeMismatch);
  EXPECT_EQ(errorOf([] { CInt(Variant::null()); }), Err::TypeMismatch);
  EXPECT_EQ(errorOf([] { CLng(Variant::null()); }), Err::TypeMismatch);
}

TEST(Booleans, TrueIsMinusOne) {
  EXPECT_EQ(CInt(Variant(true)), -1);
  EXPECT_EQ(CInt(Variant(false)), 0);
  // Any number but 0 counts as True, not just the -1 that True itself converts to.
  EXPECT_TRUE(CBool(Variant(int16_t{2})));
  EXPECT_TRUE(CBool(Variant("True")));
  EXPECT_EQ(errorOf([] { CBool(Variant("vielleicht")); }), Err::TypeMismatch);
}

struct ArithCase {
  const char* name;
  // Because Empty stands for the error, a row cannot expect Empty as a result.
  Variant result;  // Empty: Overflow expected
  Variant (*op)();
};

TEST(Arithmetic, KeepsTheNumericType) {
  // The lambdas must convert to plain function pointers and so capture nothing; constants
  // initialized like these can be read in them all the same.
  const int16_t i200 = 200, i100 = 100, minInt = -32768;
  // A result that leaves its type overflows instead of widening: 200 * 200 = 40000 does not fit
  // Integer and does not become Long. The bounds are uneven, so negating -32768 fails for Integer
  // but works for Long. Long with Single gives Double, because a Single cannot hold each Long
  // exactly.
  const ArithCase cases[] = {
      {"Integer*Integer", Variant(int16_t{20000}), [] { return multiply(Variant(i200), Variant(i100)); }},
      {"Integer*Integer overflows", Variant(), [] { return multiply(Variant(i200), Variant(i200)); }},
      {"-1*Integer -32768 overflows", Variant(), [] { return multiply(Variant(int16_t{-1}), Variant(minInt)); }},
      {"negate Integer -32768 overflows", Variant(), [] { return negate(Variant(minInt)); }},
      {"negate Integer", Variant(int16_t{-5}), [] { return negate(Variant(int16_t{5})); }},
      {"Long*Integer", Variant::ofLong(200000), [] { return multiply(Variant::ofLong(100000), Variant(int16_t{2})); }},
      {"negate Long -32768", Variant::ofLong(32768), [] { return negate(Variant::ofLong(-32768)); }},
      {"Single*Integer", Variant(1.5f), [] { return multiply(Variant(0.75f), Variant(int16_t{2})); }},
      {"Long*Single is Double", Variant(3.0), [] { return multiply(Variant::ofLong(2), Variant(1.5f)); }},
      {"Double+Integer", Variant(2.5), [] { return add(Variant(0.5), Variant(int16_t{2})); }},
      {"String*Integer is Double", Variant(6.0), [] { return multiply(Variant("2"), Variant(int16_t{3})); }},
      {"Integer-Integer", Variant(int16_t{-32768}), [] { return subtract(Variant(int16_t{-32767}), Variant(int16_t{1})); }},
      {"String+String concatenates", Variant("ab"), [] { return add(Variant("a"), Variant("b")); }},
      {"Null in, Null out", Variant::null(), [] { return add(Variant::null(), Variant(int16_t{1})); }},
      {"Empty counts as Integer 0", Variant(int16_t{4}), [] { return add(Variant(), Variant(int16_t{4})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.result.isEmpty()) {
      EXPECT_EQ(errorOf(c.op), Err::Overflow);
    } else {
      Variant got = c.op();
      // The type is checked apart from the value: "2" * 3 has to be a Double 6, not an Integer 6.
      EXPECT_EQ(got.type(), c.result.type()) << typeName(got.type());
      EXPECT_EQ(got, c.result);
    }
  }
  EXPECT_EQ(errorOf([] { multiply(Variant("zwei"), Variant(int16_t{3})); }), Err::TypeMismatch);
}

struct TextCase {
  double in;
  const char* out;
};

TEST(Str, ShortFormWithSignColumn) {
  // The first column is a blank or the minus sign, and the zero before the point is dropped.
  // Numbers are cut to 15 significant digits: 0.1 + 0.2, in truth 0.30000000000000004, gives .3,
  // and the 16 digits of 1234567890123456 are rounded and shown with an exponent.
  const TextCase cases[] = {
      {150, " 150"},     {-5.5, "-5.5"},        {0.25, " .25"},     {0.5, " .5"},    {1E16, " 1E+16"},
      {0.00001, " 1E-05"}, {0.0001, " .0001"},  {0, " 0"},          {-0.25, "-.25"}, {190.5, " 190.5"},
      {123456789012345.0, " 123456789012345"}, {1234567890123456.0, " 1.23456789012346E+15"},
      {0.1 + 0.2, " .3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Str(c.in), c.out);
    EXPECT_EQ(Str(Variant(c.in)), c.out);
  }
  // The sign column is there for whole number types too.
  EXPECT_EQ(Str(Variant(int16_t{150})), " 150");
  EXPECT_EQ(Str(Variant(int16_t{-3})), "-3");
}

TEST(NumberText, OrdinaryFormWithoutBlank) {
  // Unlike Str, this form keeps the zero before the point and puts nothing before a positive
  // number.
  const TextCase cases[] = {
      {190.5, "190.5"}, {200, "200"}, {-3.25, "-3.25"}, {0.5, "0.5"}, {0, "0"}, {1E16, "1E+16"}, {-0.001, "-0.001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(numberText(c.in), c.out);
  }
}

TEST(CStr, EachType) {
  // 0.1f must not show the digits it gains as a double. Booleans give their word, not -1 or 0, and
  // Empty gives an empty text.
  const std::pair<Variant, const char*> cases[] = {
      {Variant(int16_t{-150}), "-150"}, {Variant::ofLong(70000), "70000"}, {Variant(0.1f), "0.1"},
      {Variant(190.5), "190.5"},        {Variant(0.5), "0.5"},             {Variant(true), "True"},
      {Variant(false), "False"},        {Variant(), ""},                   {Variant("Text"), "Text"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(CStr(in), out);
  }
}

TEST(FixedArray, IndexOutsideTheBoundsRaisesSubscriptOutOfRange) {
  // Both bounds belong to the array: 1 and 36 are valid, 0 and 37 raise the error.
  FixedArray<int, 1, 36> a;
  a(1) = 7;
  a(36) = 8;
  EXPECT_EQ(a(1), 7);
  EXPECT_EQ(a(36), 8);
  EXPECT_EQ(errorOf([&] { a(0); }), Err::SubscriptOutOfRange);
  EXPECT_EQ(errorOf([&] { a(37); }), Err::SubscriptOutOfRange);
  // The const reference selects the const access, which has to check the bounds as well.
  const auto& c = a;
  EXPECT_EQ(errorOf([&] { c(-1); }), Err::SubscriptOutOfRange);
}

TEST(VariantArray, IndexedFromZeroAndCopiedOnWrite) {
  Variant a(std::vector<Variant>{Variant(int16_t{1}), Variant(int16_t{2})});
  Variant b = a;
  // b may share its elements with a until now; set has to give b its own before writing, or a
  // would change too.
  b.set(0, Variant(int16_t{9}));
  EXPECT_EQ(a.at(0), Variant(int16_t{1}));
  EXPECT_EQ(b.at(0), Variant(int16_t{9}));
  EXPECT_EQ(errorOf([&] { a.at(2); }), Err::SubscriptOutOfRange);
  // Indexing a value that is no array is a wrong type, not a wrong index.
  EXPECT_EQ(errorOf([] { Variant(int16_t{1}).at(0); }), Err::TypeMismatch);
}

TEST(RuntimeError, ClassicTexts) {
  const std::pair<int32_t, const char*> cases[] = {
      {5, "Invalid procedure call or argument"},
      {6, "Overflow"},
      {9, "Subscript out of range"},
      {11, "Division by zero"},
      {13, "Type mismatch"},
      {53, "File not found"},
      {91, "Object variable or With block variable not set"},
      {438, "Object doesn't support this property or method"},
      {31999, "Application-defined or object-defined error"},
  };
  for (const auto& [number, text] : cases) {
    SCOPED_TRACE(number);
    RuntimeError e(number);
    EXPECT_EQ(e.Number(), number);
    EXPECT_EQ(e.Description(), text);
    // The source when the constructor gets only a number.
    EXPECT_EQ(e.Source(), "Tavrel");
  }
  // A text and a source given by the caller take the place of the standard ones.
  RuntimeError own(-2147221503, "Variable 'x' is not declared", "VariableService");
  EXPECT_EQ(own.Description(), "Variable 'x' is not declared");
  EXPECT_EQ(own.Source(), "VariableService");
}


// A value of the pool: a number and a text.
struct Sample {
  int n = 0;
  std::string text;
  bool operator==(const Sample&) const = default;
  // Covers the same two members as the comparison, so equal samples have equal hashes. A member
  // added to one must go into the other, or equal values could end up as separate nodes.
  std::size_t hash() const { return hashAll(static_cast<std::size_t>(n), text); }
};

TEST(SharedValues, EqualValuesAreOneNodeAndAChangeStaysWithItsHolder) {
  // The pool is shared by the whole process, so the test compares with the count at its start and
  // not with zero.
  const std::size_t before = StatePool::size();
  {
    // The second text is put together at run time, so the equal addresses below cannot come from
    // one string literal.
    Shared<Sample> a(Sample{1, "Zylinder"}), b(Sample{1, std::string("Zyl") + "inder"});
    EXPECT_EQ(&*a, &*b);
    // update returns whether the value changed. b moves to a node for the new value, while a still
    // reads 1 from the old one.
    EXPECT_TRUE(b.update([](Sample& s) { s.n = 2; }));
    EXPECT_EQ(a->n, 1);
    EXPECT_EQ(b->n, 2);
    EXPECT_FALSE(b.update([](Sample& s) { s.n = 2; }));  // no change, no new value
    b = a;
    EXPECT_EQ(&*a, &*b);
    SharedText t = "Ch1.EX1_T_heizung<.mEX1_heiz_s_1>", u = std::string("Ch1.EX1_T_heizung<.mEX1_") + "heiz_s_1>";
    EXPECT_EQ(&t.str(), &u.str());
    // Appending to u must not reach t, although both held the same text a moment ago.
    u += "x";
    EXPECT_EQ(t, "Ch1.EX1_T_heizung<.mEX1_heiz_s_1>");
  }
  EXPECT_EQ(StatePool::size(), before) << "a value is freed with its last holder";
}

// Holders on several threads taking and letting go of the same few values: none is freed
// while held, none is left behind.
TEST(SharedValues, HoldersOnManyThreadsNeverLoseOrKeepAValue) {
  const std::size_t before = StatePool::size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      std::vector<Shared<Sample>> held;
      for (int i = 0; i < 20000; ++i) {
        // Only three different values exist, so the four threads keep meeting on the same nodes,
        // one taking a value while another lets go of it.
        Shared<Sample> s(Sample{i % 3, "v"});
        if (s->n != i % 3) ADD_FAILURE() << "a value changed under its holder";
        held.push_back(s);
        // At most five are kept. The erase runs with six held, and (i + t) % 5 is at most 4, so
        // the position is valid; t makes the threads let go in a different order.
        if (held.size() > 5) held.erase(held.begin() + (i + t) % 5);
      }
    });
  // Each thread's held values are destroyed before its join returns, so the count below is taken
  // when no holder is left.
  for (auto& th : threads) th.join();
  EXPECT_EQ(StatePool::size(), before);
}

}  // namespace
}  // namespace tavrel
