// Private to the runtime and the hub: the one mechanism for their lists
// (the listeners, timers, filter actions and the hub's registry).
#pragma once

#include <cstdlib>
#include <type_traits>

namespace xap {

// Every list is of C structs linked through `next`, newest first, each
// node from malloc and released with free by the code that unlinks it.

// Links a malloc'd copy of node (its next is overwritten) at the head of
// the list at *head and returns it; nullptr, with the list unchanged, when
// memory runs out. Logs nothing: the caller says what was not added.
template <typename Node>
Node *pushFront(Node **head, const Node &node) noexcept {
  static_assert(std::is_trivially_copyable_v<Node>);
  auto *copy = static_cast<Node *>(std::malloc(sizeof(Node)));
  if (copy == nullptr) return nullptr;
  *copy = node;
  copy->next = *head;
  *head = copy;
  return copy;
}

// The first node, counted from the head (so the newest), for which
// match(node) holds; nullptr when none does.
template <typename Node, typename Match>
Node *findFirst(Node *head, Match match) {
  for (Node *node = head; node != nullptr; node = node->next)
    if (match(static_cast<const Node &>(*node))) return node;
  return nullptr;
}

// A walk over a list whose callbacks may delete any node, through unlink
// with the same chain. The walk takes each node's successor before it
// hands the node out, and unlink moves that saved successor on when it
// is the node being removed: a callback may delete its own node, the next
// one or any other. Walks nest (a callback may start a walk of its own):
// each one is on the chain from construction to destruction, innermost
// first. Nodes pushed during a walk are at the head, behind it.
template <typename Node>
class Walk {
 public:
  // The chain holds the walk's address only until its destructor has run:
  // GCC cannot see that across the scope and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  Walk(Walk *&chain, Node *head) noexcept
      : chain_(chain), outer_(chain), next_(head) {
    chain = this;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  ~Walk() { chain_ = outer_; }
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  // The next node of the walk, its successor already taken; nullptr at
  // the end.
  Node *take() noexcept {
    Node *node = next_;
    if (node != nullptr) next_ = node->next;
    return node;
  }

  // Moves every walk on the chain from this one outwards past node,
  // which is being unlinked (its next is still valid).
  void skip(const Node *node) noexcept {
    for (Walk *walk = this; walk != nullptr; walk = walk->outer_)
      if (walk->next_ == node) walk->next_ = node->next;
  }

 private:
  Walk *&chain_;
  Walk *outer_;
  Node *next_;
};

// Unlinks node from the list at *head and moves every walk on the chain
// walks past it. Returns false, changing nothing, when the node is not in
// the list. Frees nothing.
template <typename Node>
bool unlink(Node **head, Walk<Node> *walks, Node *node) noexcept {
  for (Node **link = head; *link != nullptr; link = &(*link)->next) {
    if (*link != node) continue;
    *link = node->next;
    if (walks != nullptr) walks->skip(node);
    return true;
  }
  return false;
}

}  // namespace xap
