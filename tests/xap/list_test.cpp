// The runtime's list helper: push-front, find-first, and walks whose
// callbacks delete nodes, nested walks included.
#include "xap/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Node {
  char name;
  Node *next;
};

// A list of nodes a, b, c, d (head first) and its chain of walks.
class List : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char name : std::string("dcba"))
      ASSERT_NE(xap::pushFront(&head, Node{name, nullptr}), nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(walks, nullptr) << "a walk was left on the chain";
    while (head != nullptr) remove(head);
  }

  Node *find(char name) {
    return xap::findFirst(head,
                          [name](const Node &n) { return n.name == name; });
  }
  void remove(Node *node) {
    ASSERT_TRUE(xap::unlink(&head, walks, node));
    std::free(node);
  }
  std::string names() const {
    std::string text;
    for (const Node *n = head; n != nullptr; n = n->next) text += n->name;
    return text;
  }

  Node *head = nullptr;
  xap::Walk<Node> *walks = nullptr;
};

TEST_F(List, PushesAtTheHeadAndFindsTheNewestMatch) {
  EXPECT_EQ(names(), "abcd");
  Node *second = xap::pushFront(&head, Node{'c', nullptr});
  EXPECT_EQ(names(), "cabcd");
  EXPECT_EQ(find('c'), second);
  EXPECT_EQ(find('d'), head->next->next->next->next);
  EXPECT_EQ(find('x'), nullptr);
}

TEST_F(List, UnlinkRefusesANodeThatIsNotInTheList) {
  Node stranger{'x', head};
  EXPECT_FALSE(xap::unlink(&head, walks, &stranger));
  EXPECT_EQ(names(), "abcd");
}

// At node b, the callback deletes one node; the walk visits what is left.
TEST_F(List, ACallbackMayDeleteAnyNode) {
  const struct {
    char deleted;
    const char *visited;
  } cases[] = {
      {'b', "abcd"},  // the current node
      {'c', "abd"},   // the next node
      {'a', "abcd"},  // one already visited
      {'d', "abc"},   // one further on
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.deleted);
    TearDown();
    SetUp();
    std::string visited;
    for (xap::Walk walk(walks, head); Node *n = walk.take();) {
      visited += n->name;
      if (n->name == 'b') remove(find(c.deleted));
    }
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(names().find(c.deleted), std::string::npos);
  }
}

TEST_F(List, NodesPushedDuringAWalkWaitForTheNext) {
  std::string visited;
  for (xap::Walk walk(walks, head); Node *n = walk.take();) {
    visited += n->name;
    if (n->name == 'a') xap::pushFront(&head, Node{'e', nullptr});
  }
  EXPECT_EQ(visited, "abcd");
  EXPECT_EQ(names(), "eabcd");
}

// An inner walk started at b deletes, at its own c, the outer walk's next
// node and its own: both walks move past them, and the chain is unwound.
TEST_F(List, NestedWalksBothMovePastADeletedNode) {
  std::string outer;
  std::string inner;
  for (xap::Walk walk(walks, head); Node *n = walk.take();) {
    outer += n->name;
    if (n->name != 'b') continue;
    for (xap::Walk nested(walks, head); Node *m = nested.take();) {
      inner += m->name;
      if (m->name == 'c') remove(m);
    }
    EXPECT_EQ(walks, &walk);
  }
  EXPECT_EQ(inner, "abcd");
  EXPECT_EQ(outer, "abd");
  EXPECT_EQ(names(), "abd");
}

TEST_F(List, AnInnerWalkMayEmptyTheList) {
  std::string outer;
  for (xap::Walk walk(walks, head); Node *n = walk.take();) {
    outer += n->name;
    for (xap::Walk nested(walks, head); Node *m = nested.take();) remove(m);
  }
  EXPECT_EQ(outer, "a");
  EXPECT_EQ(head, nullptr);
}

}  // namespace
