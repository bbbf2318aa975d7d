// The late-binding layer: values, name resolution, invoke kinds, error texts, the class
// registry and the call trace.
#include <gtest/gtest.h>

#include <cerrno>

#include "automation/automation_error.h"
#include "automation/dispatch.h"
#include "automation/member_table.h"
#include "automation/variant.h"
#include "tests/automation/automation_fixture.h"

using namespace automation;

namespace {

// A tiny object with one member of each kind, recording what reached it.
class Probe final : public TableDispatch {
 public:
  // The base works from the static table, which outlives every Probe.
  Probe() : TableDispatch(kMembers) {}
  std::string_view typeName() const override { return "Probe"; }
  InvokeKind lastKind = InvokeKind::method;
  std::string value = "start";

 protected:
  // The member id is the position in kMembers. The kind is noted before the arguments are checked,
  // so a call refused for its arguments still leaves its mark.
  Variant call(MemberId member, InvokeKind kind, const std::vector<Variant>& args) override {
    lastKind = kind;
    // The full stop, blank and line break at the end are there to be cut; the tests expect the
    // text without them.
    ArgumentCheck check(args, "Probe failed with its own words. \r\n");
    if (member == 0) {  // Run(text, count)
      check.count(2, 2);
      return Variant(check.text(0) + std::to_string(check.integer(1)));
    }
    if (member == 1) {  // Value, get and put
      // A put stores the text first and then shares the return below with a get, so both answer
      // with the current value.
      if (kind == InvokeKind::propertyPut) value = check.text(0);
      return Variant(value);
    }
    // Each request makes a new Probe, so a child shares no state with its parent.
    return Variant(std::make_shared<Probe>());  // Child
  }

 private:
  // The order matters: call() compares positions, 0 for Run and 1 for Value, and takes whatever is
  // left as Child.
  static constexpr MemberSpec kMembers[] = {
      {"Run", kMethod}, {"Value", kGet | kPut}, {"Child", kGet}};
};

}  // namespace

TEST(VariantTest, KindsAndStrictAccessors) {
  EXPECT_TRUE(Variant().isEmpty());
  EXPECT_EQ(Variant(7).asInteger(), 7);
  EXPECT_EQ(Variant(2.5).asReal(), 2.5);
  // Automation's true is -1, all bits set, and not 1.
  EXPECT_EQ(Variant::boolean(true).booleanRaw(), -1);
  EXPECT_EQ(Variant::boolean(false).booleanRaw(), 0);
  EXPECT_EQ(Variant("abc").asText(), "abc");
  std::string held = "c:\\book.xlsx";
  // The reference holds the address of the text, so a later change to held is seen through it, and
  // held must outlive ref.
  Variant ref = Variant::byRef(held);
  EXPECT_EQ(ref.kind(), VariantKind::stringRef);
  held = "changed";
  EXPECT_EQ(ref.asText(), "changed");
  EXPECT_EQ(ref.asTextRef(), &held);
  // The accessors do not convert: 7 is not "7" and 1 is not true. Asking for the wrong kind is a
  // programming error, hence std::logic_error and not AutomationError.
  EXPECT_THROW(Variant(7).asText(), std::logic_error);
  EXPECT_THROW(Variant("7").asInteger(), std::logic_error);
  EXPECT_THROW(Variant(1).asBoolean(), std::logic_error);
  EXPECT_THROW(Variant().asObject(), std::logic_error);
}

TEST(DispatchTest, NamesResolveWithoutRegardToCase) {
  auto probe = std::make_shared<Probe>();
  EXPECT_EQ(callMethod(probe, "run", {"x", 1}).asText(), "x1");
  EXPECT_EQ(callMethod(probe, "RUN", {"y", 2}).asText(), "y2");
  setProperty(probe, "vAlUe", Variant("set"));
  EXPECT_EQ(getProperty(probe, "VALUE").asText(), "set");
}

TEST(DispatchTest, UnknownMemberNamesItAsCalled) {
  auto probe = std::make_shared<Probe>();
  try {
    // The message repeats the name in the caller's spelling. FAIL returns from the test without
    // throwing, so the handler below cannot swallow it.
    callMethod(probe, "FlyAway");
    FAIL() << "no error";
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(), "Method 'FlyAway' not supported by automation object");
  }
}

TEST(DispatchTest, EachInvokeKindReachesTheMember) {
  auto probe = std::make_shared<Probe>();
  callMethod(probe, "Run", {"a", 1});
  EXPECT_EQ(probe->lastKind, InvokeKind::method);
  getProperty(probe, "Value");
  EXPECT_EQ(probe->lastKind, InvokeKind::propertyGet);
  setProperty(probe, "Value", Variant("v"));
  EXPECT_EQ(probe->lastKind, InvokeKind::propertyPut);
  // getObject asks for a method or a property at once, which is why Child answers although its
  // table entry offers just a get.
  DispatchPtr child = getObject(probe, "Child");
  EXPECT_EQ(probe->lastKind, InvokeKind::methodOrPropertyGet);
  EXPECT_EQ(child->typeName(), "Probe");
}

// The names are known here, but the kind is not offered: Child has no put, Run is no property, and
// Child is no method. The error therefore differs from the one for an unknown name.
TEST(DispatchTest, AKindTheMemberDoesNotOfferIsMemberNotFound) {
  auto probe = std::make_shared<Probe>();
  for (auto call : std::vector<std::function<void()>>{
           [&] { setProperty(probe, "Child", Variant(1)); },
           [&] { setProperty(probe, "Run", Variant(1)); },
           [&] { callMethod(probe, "Child"); },
       }) {
    try {
      call();
      // ADD_FAILURE does not leave the test, so the remaining calls are still tried.
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& error) {
      EXPECT_STREQ(error.what(), "Member not found");
      EXPECT_EQ(error.code(), failure::memberNotFound);
    }
  }
}

TEST(DispatchTest, GetObjectOfAValueThatIsNoObjectIsATypeMismatch) {
  auto probe = std::make_shared<Probe>();
  try {
    // The get itself succeeds and yields the text "start"; the refusal comes from turning that
    // into an object.
    getObject(probe, "Value");
    FAIL() << "no error";
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(), "Type mismatch");
  }
}

TEST(DispatchTest, WrongArgumentsGiveTheApplicationsDescriptionCut) {
  auto probe = std::make_shared<Probe>();
  // Run wants a text and an integer. The lists are too short, too long or of the wrong kind, and
  // even 1.0 and true are refused as an integer.
  for (const std::vector<Variant>& args : std::vector<std::vector<Variant>>{
           {}, {"a"}, {1, 1}, {"a", "1"}, {"a", 1.0}, {"a", Variant::boolean(true)}, {"a", 1, 2}}) {
    try {
      callMethod(probe, "Run", args);
      ADD_FAILURE() << "accepted " << args.size() << " arguments";
    } catch (const AutomationError& error) {
      EXPECT_STREQ(error.what(), "Probe failed with its own words");
      EXPECT_EQ(error.code(), failure::exception);
    }
  }
}

struct CutCase {
  const char* raw;
  const char* shown;
};
class CutMessageTest : public ::testing::TestWithParam<CutCase> {};
TEST_P(CutMessageTest, TrailingBlanksBreaksAndFullStopsGo) {
  EXPECT_EQ(cutMessage(GetParam().raw), GetParam().shown);
}
// Blanks, line breaks and full stops are taken off the end in any mixture until another character
// is met: "Done. . \r\n" gives "Done", while the stop inside "A.B" stays. A text of nothing else
// becomes empty.
INSTANTIATE_TEST_SUITE_P(Texts, CutMessageTest,
                         ::testing::Values(CutCase{"Done.", "Done"},
                                           CutCase{"Done. . \r\n", "Done"}, CutCase{"A.B", "A.B"},
                                           CutCase{"x...", "x"},
                                           CutCase{"keep (this)", "keep (this)"},
                                           CutCase{" \r\n.", ""}, CutCase{"", ""}));

TEST(AutomationErrorTest, ApplicationDescriptionWithoutTextFallsBackToTheCodesMessage) {
  // " . " is empty once cut, so the message of the general exception code takes its place.
  EXPECT_STREQ(AutomationError::application(" . ").what(), "Exception occurred");
}

TEST(AutomationErrorTest, CodesWithoutSystemMessageReadOleError) {
  // The number is printed as eight lower-case hex digits, padded with zeros: 0x1 reads 00000001.
  EXPECT_STREQ(AutomationError::fromCode(0x80041234).what(), "OLE error 80041234");
  EXPECT_STREQ(AutomationError::fromCode(0x1).what(), "OLE error 00000001");
  EXPECT_STREQ(AutomationError::fromCode(0x8007FFFF).what(), "OLE error 8007ffff");
}

TEST(AutomationErrorTest, SystemErrorsReadTheSystemsMessageCut) {
  EXPECT_STREQ(AutomationError::fromErrno(ENOENT).what(), "No such file or directory");
  EXPECT_STREQ(AutomationError::fromCode(failure::disconnected).what(),
               "The object invoked has disconnected from its clients");
}

TEST(ClassRegistryTest, UnknownClassIsAnInvalidClassString) {
  try {
    createObject("Word.Application");
    FAIL() << "no error";
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(), "Invalid class string");
    EXPECT_EQ(error.code(), failure::classString);
  }
}

TEST(ClassRegistryTest, ClassNamesCompareWithoutCaseAndRegisteredClassesAreCreated) {
  EXPECT_EQ(createObject("excel.application")->typeName(), "Application");
  // Nothing here takes the registration back, so the class stays known to later tests in the same
  // process. The lambda makes a new object when createObject asks for one.
  registerClass("Kestrel.Probe", [] { return std::make_shared<Probe>(); });
  EXPECT_EQ(createObject("KESTREL.PROBE")->typeName(), "Probe");
}

TEST(CallTraceTest, RecordsEveryCallAsCalledFailedOnesToo) {
  std::vector<RecordedCall> calls;
  // The recorder holds a reference to calls, so it must be removed before that vector goes out of
  // scope.
  setCallRecorder([&](const RecordedCall& call) { calls.push_back(call); });
  auto probe = std::make_shared<Probe>();
  std::string name = "n";
  callMethod(probe, "rUn", {Variant::byRef(name), 3});
  EXPECT_THROW(callMethod(probe, "Nope", {Variant::boolean(false)}), AutomationError);
  setCallRecorder({});
  // Made after the recorder is removed; the count of two below shows that it left no trace.
  callMethod(probe, "Run", {"not", 0});
  ASSERT_EQ(calls.size(), 2u);
  // Arguments are recorded with their kind and a printed form, texts in quotes. The text passed by
  // reference shows its value but keeps the stringRef kind, and the method name keeps the caller's
  // spelling.
  EXPECT_EQ(calls[0],
            (RecordedCall{"Probe",
                          "rUn",
                          InvokeKind::method,
                          {{VariantKind::stringRef, "\"n\""}, {VariantKind::integer, "3"}}}));
  EXPECT_EQ(calls[1],
            (RecordedCall{"Probe", "Nope", InvokeKind::method, {{VariantKind::boolean, "false"}}}));
}
