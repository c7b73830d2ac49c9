// Address match, filters, filter actions and dispatch.
#include <cstdint>
#include <string>
#include <vector>

#include "message_fixture.h"

namespace {

// Each row gives a pattern, an address and the exact int expected. A "*" stands for one segment
// between dots, so "a.*" takes "a.b" but not "a.b.c"; the segment may be empty in the middle
// ("a..c") but not at the end ("a."). A ">" takes one or more segments but stops at the colon.
// Null and empty patterns match. In the last row "@" and "`" differ only by the bit that separates
// upper from lower case, so folding has to be limited to letters.
TEST(AddressMatch, FollowsTheWildcardRules) {
  struct Case {
    const char *pattern;
    const char *address;
    int result;
  };
  const Case cases[] = {
      {"a.*.c", "a.b.c", 1},
      {"a.*", "a.b", 1},
      {"a.*", "a.b.c", 0},
      {"a.*", "a.", 0},
      {"a.>", "a.b.c", 1},
      {"a.>", "a.b:c", 0},
      {"a.>:c", "a.b.d:c", 1},
      {"a.b.c:>", "a.b.c:d", 1},
      {"a.b.c:>", "a.b.c", 0},
      {"a.*:c", "a.b.c", 1},
      {">", "a.b.c", 1},
      {">", "a.b:c", 0},
      {"A.B.D", "a.b.d", 1},
      {"a.b", "a.b.c", 0},
      {"", "a.b.c", 1},
      {nullptr, "a.b.c", 1},
      // Beyond the worked rows.
      {"a.b.c", "a.b", 0},
      {"a.b.c", "a.b.d", 0},
      {"A.*.C", "a.XYZ.c", 1},
      {"a.*.c", "a.b.d", 0},
      {"*", "abc", 1},
      {"*", "a.b", 0},
      {"a.b.*", "a.b.c:d", 0},
      {"a.b.c:*", "a.b.c:D", 1},
      {">:lamp", "v.d.i:LAMP", 1},
      {">:lamp", "v.d.i:lamps", 0},
      {">", "", 0},
      {"a.*", "", 0},
      {"a.*.c", "a..c", 1},
      {"@.*", "`.b", 0},
  };
  for (const Case &c : cases) {
    // The null pattern is replaced by a text here because building a std::string from a null
    // pointer is undefined.
    SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(null)") + " vs " +
                 c.address);
    EXPECT_EQ(xapFilterAddrSubaddress(c.pattern, c.address), c.result);
  }
}

// The log line holds a source line number that changes with edits, so the text before it and the
// text after it are searched for separately.
TEST(AddressMatch, LogsPatternAndAddressAtDbg) {
  const std::string log =
      captureLog([] { xapFilterAddrSubaddress("a.*", "a.b"); });
  EXPECT_NE(log.find("[dbg][xap/filter.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(":xapFilterAddrSubaddress] filterAddr=a.* addr=a.b\n"),
            std::string::npos)
      << log;
}

// Filters -------------------------------------------------------------

class Filters : public EndpointTest {
 protected:
  struct Condition {
    const char *section;
    const char *key;
    const char *value;
  };
  // Builds a list from conditions (the last one ends up first), tests it
  // against lastMessage, frees it.
  static int holds(std::vector<Condition> conditions) {
    // The list starts as null, which is the valid empty list: with no conditions, null itself goes
    // to xapCompareFilters and to xapFreeFilterList.
    XapFilter *list = nullptr;
    for (const Condition &c : conditions) {
      // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void and this
      // one returns the result.
      EXPECT_NE(xapAddFilter(&list, c.section, c.key, c.value), nullptr);
    }
    const int result = xapCompareFilters(list);
    xapFreeFilterList(list);
    return result;
  }
};

// The values are picked for the rows below: mixed case in class and state, a target that is itself
// a pattern, a level that spells a sentinel in lower case, and wildcard text in a key outside the
// header.
const char kCommand[] =
    "xap-header\n{\nv=12\nhop=1\nuid=FF00AB00\nclass=XAPBSC.CMD\n"
    "source=vendor.device.lamp\ntarget=vendor.device.*\n}\n"
    "xapbsc.cmd\n{\nstate=On\nlevel=xap_filter_any\nid=a.*\n}\n";

// The rows pin down which side is the pattern. For class and source it is the filter's value:
// "vendor.*" fails on "vendor.device.lamp" because "*" takes one segment. For target it is the
// message's value: "vendor.device.*" accepts a filter of "vendor.device.lamp", while a filter of
// "vendor.*" is read as a plain address and fails. Other keys compare as text without case.
TEST_F(Filters, HoldWhenEveryConditionHolds) {
  struct Case {
    const char *name;
    std::vector<Condition> conditions;
    int result;
  };
  // The sentinels are recognised by their text in exact case. In lower case they are ordinary
  // values, which is why "XAP_filter_ANY" holds only for level, whose value equals it apart from
  // case.
  const char *ANY = XAP_FILTER_ANY;
  const char *ABSENT = XAP_FILTER_ABSENT;
  const Case cases[] = {
      {"empty list", {}, 1},
      {"class pattern and any state",
       {{"xap-header", "class", "xapbsc.*"}, {"xapbsc.cmd", "state", ANY}},
       1},
      {"any value needs the key", {{"xapbsc.cmd", "missing", ANY}}, 0},
      {"any as plain text is the sentinel",
       {{"xapbsc.cmd", "state", "XAP_FILTER_ANY"}},
       1},
      {"absent holds for a missing key",
       {{"xapbsc.cmd", "missing", ABSENT}},
       1},
      {"absent fails for a present key", {{"xapbsc.cmd", "state", ABSENT}}, 0},
      {"absent as plain text is the sentinel",
       {{"nosuch", "k", "XAP_FILTER_ABSENT"}},
       1},
      {"lower-case sentinel text is an ordinary value",
       {{"xapbsc.cmd", "state", "xap_filter_any"}},
       0},
      {"lower-case sentinel text equal to the message's value",
       {{"xapbsc.cmd", "level", "XAP_filter_ANY"}},
       1},
      {"lower-case absent text needs the key",
       {{"xapbsc.cmd", "missing", "xap_filter_absent"}},
       0},
      {"values, blocks and keys without case",
       {{"XAPBSC.CMD", "STATE", "oN"}},
       1},
      {"different value", {{"xapbsc.cmd", "state", "off"}}, 0},
      {"missing key", {{"xapbsc.cmd", "missing", "on"}}, 0},
      {"one failing condition fails the list",
       {{"xapbsc.cmd", "state", "on"}, {"xap-header", "hop", "2"}},
       0},
      {"message target with wildcards matches a plain address",
       {{"xap-header", "target", "vendor.device.lamp"}},
       1},
      {"target block and key without case",
       {{"XAP-Header", "TARGET", "VENDOR.DEVICE.LAMP"}},
       1},
      {"a filter's target pattern is not a pattern",
       {{"xap-header", "target", "vendor.*"}},
       0},
      {"source pattern", {{"xap-header", "source", "vendor.*.lamp"}}, 1},
      {"source pattern that fails", {{"xap-header", "source", "vendor.*"}}, 0},
      {"class pattern", {{"xap-header", "CLASS", "XapBsc.>"}}, 1},
      {"other header keys compare as text",
       {{"xap-header", "uid", "ff00ab00"}},
       1},
      {"no wildcards in other header keys", {{"xap-header", "uid", "FF*"}}, 0},
      {"no wildcards outside the header", {{"xapbsc.cmd", "id", "a.b"}}, 0},
      {"wildcard text outside the header is compared as text",
       {{"xapbsc.cmd", "id", "A.*"}},
       1},
  };
  receive(kCommand);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds(c.conditions), c.result);
  }
}

// A missing target must not be treated as an empty one: an empty pattern matches every address in
// the table above, so the filter would hold for messages that name no target.
TEST_F(Filters, TargetFilterFailsWithoutTarget) {
  receive("xap-header\n{\nclass=c.d\n}\n");
  EXPECT_EQ(holds({{"xap-header", "target", "vendor.device.lamp"}}), 0);
  receive("xap-header\n{\nclass=c.d\ntarget=VENDOR.DEVICE.LAMP\n}\n");
  EXPECT_EQ(holds({{"xap-header", "target", "vendor.device.lamp"}}), 1);
}

TEST_F(Filters, AddPushesCopiesAtTheHead) {
  // A writable array, not a literal, so that the test can change the caller's text after the
  // filter was added.
  char section[] = "blk";
  XapFilter *list = nullptr;
  std::string log = captureLog([&] {
    XapFilter *first = xapAddFilter(&list, section, "k1", "v1");
    XapFilter *second = xapAddFilter(&list, "b2", "k2", XAP_FILTER_ANY);
    EXPECT_EQ(list, second);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(first->next, nullptr);
  });
  // If the filter kept the caller's pointer, its section would now read "Xlk".
  section[0] = 'X';
  EXPECT_STREQ(list->next->section, "blk");
  // The value is a copy even for the sentinel, so code that looks for the sentinel must compare
  // text; comparing pointers would miss it.
  EXPECT_NE(list->value, XAP_FILTER_ANY);
  EXPECT_STREQ(list->value, "XAP_FILTER_ANY");
  EXPECT_NE(log.find("[inf][xap/filter.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(":xapAddFilter] section=b2 key=k2 value=XAP_FILTER_ANY\n"),
            std::string::npos)
      << log;
  xapFreeFilterList(list);
  // Freeing an empty list is allowed, so callers need no null check.
  xapFreeFilterList(nullptr);
}

// Actions -------------------------------------------------------------

using FilterActions = EndpointTest;

// For tests that only inspect the list of actions and never dispatch.
void noop(void *) {}

// Walks from the head, so the newest action's user data comes first.
std::vector<void *> userDataOfActions() {
  std::vector<void *> out;
  for (FilterAction *a = gXAP->filterActions; a; a = a->next) {
    out.push_back(a->userData);
  }
  return out;
}

// Makes a small number into user data. Such a pointer is only compared or turned back into a
// number, never dereferenced.
void *word(uintptr_t n) { return reinterpret_cast<void *>(n); }

TEST_F(FilterActions, AddLogsTheFirstFilterAndTheWholeUserDataWord) {
  XapFilter *list = nullptr;
  xapAddFilter(&list, "b", "k", "v");
  // Added last, so this filter is at the head of the list and is the one that the log line shows.
  xapAddFilter(&list, "xap-header", "class", "c.*");
  // Every byte is different and the upper half is not zero, so a log format that prints only 32
  // bits of a 64-bit pointer would show 76543210 and fail.
  const uintptr_t data = sizeof(void *) >= 8
                             ? static_cast<uintptr_t>(0xfedcba9876543210ULL)
                             : static_cast<uintptr_t>(0xfedcba98UL);
  FilterAction *action = nullptr;
  const std::string log =
      captureLog([&] { action = xapAddFilterAction(noop, list, word(data)); });
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(gXAP->filterActions, action);
  EXPECT_EQ(action->filters, list);
  EXPECT_EQ(action->callback, noop);
  const std::string expected =
      sizeof(void *) >= 8
          ? ":xapAddFilterAction] section=xap-header key=class value=c.* "
            "data=fedcba9876543210\n"
          : ":xapAddFilterAction] section=xap-header key=class value=c.* "
            "data=fedcba98\n";
  EXPECT_NE(log.find("[inf][xap/filter.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(expected), std::string::npos) << log;

  // With no filter there is nothing to show, so adding such an action logs nothing at all.
  const std::string quiet =
      captureLog([] { xapAddFilterAction(noop, nullptr, nullptr); });
  EXPECT_EQ(quiet, "");
}

// The return value hands the user data back to the caller. The data is i + 1 so that no action
// carries null.
TEST_F(FilterActions, DeleteUnlinksAnyNodeAndReturnsItsUserData) {
  FilterAction *a[4];
  for (uintptr_t i = 0; i < 4; ++i) {
    XapFilter *list = nullptr;
    xapAddFilter(&list, "b", "k", "v");
    a[i] = xapAddFilterAction(noop, list, word(i + 1));
  }
  EXPECT_EQ(userDataOfActions(),
            (std::vector<void *>{word(4), word(3), word(2), word(1)}));
  // The list is 4 3 2 1 here. Each deletion changes what the next one meets: without 3, node 4 is
  // still the head, and 1 is the tail behind 2.
  EXPECT_EQ(xapDelFilterAction(a[2]), word(3));  // middle
  EXPECT_EQ(xapDelFilterAction(a[3]), word(4));  // head
  EXPECT_EQ(xapDelFilterAction(a[0]), word(1));  // tail
  EXPECT_EQ(userDataOfActions(), (std::vector<void *>{word(2)}));
  EXPECT_EQ(xapDelFilterAction(a[1]), word(2));
  EXPECT_EQ(gXAP->filterActions, nullptr);
}

// Newest first the list is 7 2 7 1 7, so the carriers are at the head, in the middle and at the
// tail; the result is the number removed, and the others keep their order.
TEST_F(FilterActions, DeleteForUserDataRemovesEveryCarrier) {
  const uintptr_t data[] = {7, 1, 7, 2, 7};
  for (uintptr_t d : data) xapAddFilterAction(noop, nullptr, word(d));
  EXPECT_EQ(xapDelFilterActionForUserData(word(9)), 0);
  EXPECT_EQ(userDataOfActions().size(), 5u);
  EXPECT_EQ(xapDelFilterActionForUserData(word(7)), 3);
  EXPECT_EQ(userDataOfActions(), (std::vector<void *>{word(2), word(1)}));
}

// Dispatch ------------------------------------------------------------

// What the callbacks of one test did, and what they are to do.
struct Script {
  // Holds user data, not indexes into actions; the two differ where an action is given the data 7
  // or 9.
  std::vector<int> calls;
  FilterAction *actions[4] = {};
  int removeFrom = -1;          // the action whose callback removes...
  int removeWhich = -1;         // ...this one,
  bool removeAllSeven = false;  // or every action with user data 7
  bool addNew = false;          // or adds a new action
  bool nested = false;          // or dispatches again (see record)
};
// A callback receives only its user data, which is used up by the id, so the script reaches it
// through this global.
Script *gScript = nullptr;

void record(void *userData) {
  const int id = static_cast<int>(reinterpret_cast<uintptr_t>(userData));
  Script &s = *gScript;
  // Noted before anything is removed, so an action that deletes itself still counts as called.
  s.calls.push_back(id);
  if (id == s.removeFrom) {
    // The pointer in actions is stale after this, so a test that sets removeWhich must not let
    // this callback run again with the same setting.
    if (s.removeWhich >= 0) xapDelFilterAction(s.actions[s.removeWhich]);
    if (s.removeAllSeven) xapDelFilterActionForUserData(word(7));
    if (s.addNew) xapAddFilterAction(record, nullptr, word(9));
    if (s.nested) {
      // The inner walk's run of this callback removes action 2, the
      // action that the outer walk holds as its next.
      s.nested = false;
      // Set only now: the outer run has already passed its own removal step, so action 2 is
      // deleted once, by the inner run.
      s.removeWhich = 2;
      filterDispatch();
    }
  }
}

class FilterDispatch : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // script.
    gScript = &script;
    receive("xap-header\n{\nclass=xapbsc.cmd\n}\nxapbsc.cmd\n{\nstate=on\n}\n");
  }
  void TearDown() override {
    gScript = nullptr;
    EndpointTest::TearDown();
  }
  // Adds actions with user data 0..3 (3 newest, so first); the filter of
  // action 2 does not hold for the message.
  void addFour(uintptr_t dataOfAction1 = 1) {
    for (uintptr_t i = 0; i < 4; ++i) {
      XapFilter *list = nullptr;
      // The message says "on": "ON" holds because values compare without case, and "off" leaves
      // action 2 in the list as a node that the walk passes but does not call.
      xapAddFilter(&list, "xapbsc.cmd", "state", i == 2 ? "off" : "ON");
      script.actions[i] =
          xapAddFilterAction(record, list, word(i == 1 ? dataOfAction1 : i));
    }
  }
  Script script;
};

TEST_F(FilterDispatch, CallsEveryMatchingActionNewestFirst) {
  addFour();
  filterDispatch();
  EXPECT_EQ(script.calls, (std::vector<int>{3, 1, 0}));
  // Dispatching does not use up the message; the same one gives the same calls again.
  filterDispatch();
  EXPECT_EQ(script.calls, (std::vector<int>{3, 1, 0, 3, 1, 0}));
}

TEST_F(FilterDispatch, CallsAnActionWithoutFiltersForEveryMessage) {
  xapAddFilterAction(record, nullptr, word(5));
  filterDispatch();
  // Even an empty message reaches an action without filters.
  receive("");
  filterDispatch();
  EXPECT_EQ(script.calls, (std::vector<int>{5, 5}));
}

TEST_F(FilterDispatch, SurvivesRemovalFromInsideACallback) {
  struct Case {
    const char *name;
    int removeFrom;
    int removeWhich;
    std::vector<int> calls;
    std::vector<void *> left;
  };
  // Action 2 never matches, so removing it leaves the calls at 3 1 0; that row checks that the
  // walk gets past a node deleted while it was next in line.
  const Case cases[] = {
      {"its own action", 1, 1, {3, 1, 0}, {word(3), word(2), word(0)}},
      {"the next action, which the walk holds",
       3,
       2,
       {3, 1, 0},
       {word(3), word(1), word(0)}},
      {"a later matching action, which is then not called",
       3,
       1,
       {3, 0},
       {word(3), word(2), word(0)}},
      {"an action already called",
       0,
       3,
       {3, 1, 0},
       {word(2), word(1), word(0)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before addFour, which stores the new actions in the script.
    script = Script{};
    while (gXAP->filterActions) xapDelFilterAction(gXAP->filterActions);
    addFour();
    script.removeFrom = c.removeFrom;
    script.removeWhich = c.removeWhich;
    filterDispatch();
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(userDataOfActions(), c.left);
  }
}

// The list is 7 3 2 7 0 at the start. The first callback removes itself and action 1 in one go, so
// the walk goes on with 3, skips 2 for its filter and ends with 0.
TEST_F(FilterDispatch, SurvivesBulkRemovalFromInsideACallback) {
  addFour(7);                                    // action 1 carries 7
  xapAddFilterAction(record, nullptr, word(7));  // newest, called first
  script.removeFrom = 7;
  script.removeAllSeven = true;
  filterDispatch();
  EXPECT_EQ(script.calls, (std::vector<int>{7, 3, 0}));
  EXPECT_EQ(userDataOfActions(),
            (std::vector<void *>{word(3), word(2), word(0)}));
}

TEST_F(FilterDispatch, CallsAnActionAddedDuringTheWalkFromTheNextMessageOn) {
  addFour();
  // Here removeFrom only selects the callback that acts; nothing is removed. The new action goes
  // to the head, behind the walk that is already under way.
  script.removeFrom = 3;
  script.addNew = true;
  filterDispatch();
  EXPECT_EQ(script.calls, (std::vector<int>{3, 1, 0}));
  // Cleared so that the second dispatch does not add another 9.
  script.addNew = false;
  script.calls.clear();
  filterDispatch();
  EXPECT_EQ(script.calls, (std::vector<int>{9, 3, 1, 0}));
}

// Two walks are active when action 2 goes, and the deletion happens in the inner one; the outer
// walk must still learn of it, or it would continue from a freed node.
TEST_F(FilterDispatch, SurvivesRemovalInsideANestedDispatch) {
  addFour();
  script.removeFrom = 3;
  script.nested = true;
  filterDispatch();
  // Outer 3, inner 3 1 0 (2 removed by the inner 3), outer 1 0.
  EXPECT_EQ(script.calls, (std::vector<int>{3, 3, 1, 0, 1, 0}));
  EXPECT_EQ(userDataOfActions(),
            (std::vector<void *>{word(3), word(1), word(0)}));
}

}  // namespace
