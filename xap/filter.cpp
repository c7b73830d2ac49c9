// Filters: conditions on received messages, the actions that own them, the
// address match with its wildcards, and the dispatch of lastMessage.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "xap/loop.h"
#include "xap/text.h"
#include "xap/xap.h"

namespace xap {
Walk<FilterAction> *filterWalks = nullptr;
}

extern "C" {
const char *const XAP_FILTER_ANY = "XAP_FILTER_ANY";
const char *const XAP_FILTER_ABSENT = "XAP_FILTER_ABSENT";
}

namespace {

using xap::equalsNoCase;

void freeFilter(XapFilter *filter) {
  free(filter->section);
  free(filter->key);
  free(filter->value);
  free(filter);
}

}  // namespace

extern "C" XapFilter *xapAddFilter(XapFilter **list, const char *section,
                                   const char *key, const char *value) {
  xapLog(XAP_LOG_INF, "section=%s key=%s value=%s", xap::orNone(section),
         xap::orNone(key), xap::orNone(value));
  if (list == nullptr || section == nullptr || key == nullptr ||
      value == nullptr) {
    xapLog(XAP_LOG_ERR, "Filter needs a list, a section, a key and a value");
    return nullptr;
  }
  char *sectionCopy = strdup(section);
  char *keyCopy = strdup(key);
  char *valueCopy = strdup(value);
  XapFilter *filter =
      sectionCopy == nullptr || keyCopy == nullptr || valueCopy == nullptr
          ? nullptr
          : xap::pushFront(list, XapFilter{.section = sectionCopy,
                                           .key = keyCopy,
                                           .value = valueCopy,
                                           .next = nullptr});
  if (filter == nullptr) {
    free(sectionCopy);
    free(keyCopy);
    free(valueCopy);
    xapLog(XAP_LOG_ERR, "Out of memory for filter section=%s key=%s", section,
           key);
  }
  return filter;
}

extern "C" FilterAction *xapAddFilterAction(xapFilterCallback callback,
                                            XapFilter *filters,
                                            void *userData) {
  if (filters != nullptr) {
    // The whole word: a pointer does not fit an int on 64-bit systems.
    xapLog(XAP_LOG_INF, "section=%s key=%s value=%s data=%lx", filters->section,
           filters->key, filters->value,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(userData)));
  }
  FilterAction *action =
      xap::pushFront(&gXAP->filterActions, FilterAction{.callback = callback,
                                                        .userData = userData,
                                                        .filters = filters,
                                                        .next = nullptr});
  if (action == nullptr) xapLog(XAP_LOG_ERR, "Out of memory for filter action");
  return action;
}

extern "C" void *xapDelFilterAction(FilterAction *action) {
  // A running dispatch that would visit this action next moves on to its
  // successor, so removing any action from inside a callback is safe.
  if (action == nullptr ||
      !xap::unlink(&gXAP->filterActions, xap::filterWalks, action))
    return nullptr;
  void *userData = action->userData;
  xapFreeFilterList(action->filters);
  free(action);
  return userData;
}

extern "C" int xapDelFilterActionForUserData(void *userData) {
  int removed = 0;
  for (xap::Walk walk(xap::filterWalks, gXAP->filterActions);
       FilterAction *action = walk.take();) {
    if (action->userData == userData) {
      xapDelFilterAction(action);
      ++removed;
    }
  }
  return removed;
}

extern "C" void xapFreeFilterList(XapFilter *filters) {
  while (filters != nullptr) {
    XapFilter *next = filters->next;
    freeFilter(filters);
    filters = next;
  }
}

extern "C" int xapCompareFilters(const XapFilter *filters) {
  int match = 1;
  for (const XapFilter *f = filters; f != nullptr && match == 1; f = f->next) {
    const char *found = xapGetValue(f->section, f->key);
    // Sentinels by exact text: the filter holds a copy, not the global.
    const std::string_view wanted = f->value;
    if (wanted == XAP_FILTER_ABSENT) {
      match = found == nullptr ? 1 : 0;
    } else if (wanted == XAP_FILTER_ANY) {
      match = found != nullptr ? 1 : 0;
    } else if (found == nullptr) {
      match = 0;
    } else if (equalsNoCase(f->section, "xap-header") &&
               equalsNoCase(f->key, "target")) {
      // A message's target may itself hold wildcards.
      match = xapFilterAddrSubaddress(found, f->value);
    } else if (equalsNoCase(f->section, "xap-header") &&
               (equalsNoCase(f->key, "source") ||
                equalsNoCase(f->key, "class"))) {
      match = xapFilterAddrSubaddress(f->value, found);
    } else {
      match = equalsNoCase(found, wanted) ? 1 : 0;
    }
  }
  xapLog(XAP_LOG_DBG, "match=%d", match);
  return match;
}

extern "C" int xapFilterAddrSubaddress(const char *pattern,
                                       const char *address) {
  xapLog(XAP_LOG_DBG, "filterAddr=%s addr=%s", xap::orNone(pattern),
         xap::orNone(address));
  if (pattern == nullptr || *pattern == '\0') return 1;
  if (address == nullptr) address = "";
  if (strpbrk(pattern, "*>") == nullptr) {
    return equalsNoCase(pattern, address) ? 1 : 0;
  }
  const char *p = pattern;
  const char *a = address;
  bool match = true;
  while (*p != '\0' && *a != '\0' && match) {
    if (*p == '*') {
      while (*a != '\0' && *a != '.' && *a != ':') ++a;
      ++p;
    } else if (*p == '>') {
      while (*a != '\0' && *a != ':') ++a;
      ++p;
    } else {
      match = xap::asciiLower(*p) == xap::asciiLower(*a);
    }
    // After a wildcard this skips, uncompared, the pattern byte after it
    // and the separator on which the address scan stopped.
    if (*p != '\0') ++p;
    if (*a != '\0') ++a;
  }
  if (!match || *p != '\0') return 0;
  return *a == '\0' ? 1 : 0;
}

extern "C" void filterDispatch(void) {
  // A callback may remove its own action or any other, and may dispatch
  // again from inside.
  for (xap::Walk walk(xap::filterWalks, gXAP->filterActions);
       FilterAction *action = walk.take();) {
    if (xapCompareFilters(action->filters) == 1 &&
        action->callback != nullptr) {
      action->callback(action->userData);
    }
  }
}
