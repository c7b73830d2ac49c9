// BSC endpoints of a device: their declaration, their info and event
// messages, and the queries and commands addressed to them.
#include "xap/bsc.h"

#include "xap/complete.h"
#include "xap/fields.h"
#include "xap/loop.h"
#include "xap/registration.h"
#include "xap/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

struct XapBscEndpoint {
  char name[XAP_BSC_NAME_MAX + 1];
  char source[192];
  char uid[24];
  char unit[XAP_BSC_UNIT_MAX + 1];
  char kind[XAP_BSC_UNIT_MAX + 1];
  char category[XAP_BSC_UNIT_MAX + 1];
  int precision;  // -1: none
  int id;
  int direction;
  int type;
  int range;   // steps; 0: a measured value
  bool known;  // false: an input whose value is unknown
  int state;
  double level;
  bool hasText;
  char text[XAP_BSC_TEXT_MAX + 1];
  bool announced;
  xapBscCommandCallback callback;
  void *userData;
  XapBscEndpoint *nextRemoved;  // in the list freed once a command is done
};

namespace {

using std::string_view;

// By ID, so that every walk goes in the order of the IDs.
XapBscEndpoint *endpoints[256];
// The endpoint whose command callback runs: its setters send no event,
// the callback's one event says it all.
XapBscEndpoint *inCallback = nullptr;
// While a command is carried out, removed endpoints wait here to be freed
// once it is done, so that no callback's handle dangles.
bool commanding = false;
XapBscEndpoint *removed = nullptr;

constexpr bool isOutput(const XapBscEndpoint &e) {
  return e.direction == XAP_BSC_OUTPUT;
}

// A name, unit or kind: printable ASCII, without what would end a line,
// a key or a block, or make an address a pattern.
bool isPlainWord(const char *text, size_t max, const char *refused) {
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  if (length == 0 || length > max) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F || std::strchr(refused, c) != nullptr)
      return false;
  }
  return true;
}

// A text that a message can carry as a value and give back unchanged.
bool isSendableText(const char *text) {
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  if (length == 0 || length > XAP_BSC_TEXT_MAX ||
      static_cast<unsigned char>(text[0]) <= 0x20)
    return false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Rounded half away from zero; the values are within kLevelMax.
double roundTo(double value, double unit) {
  const double scaled = value / unit;
  const auto whole =
      static_cast<long long>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  return static_cast<double>(whole) * unit;
}

// A measured value: three decimals at most, the zeros at their end left
// out, written without the locale's decimal sign.
void putDecimal(xap::BoundedText *out, double value) {
  const double magnitude = value < 0 ? -value : value;
  const auto milli = static_cast<long long>(magnitude * 1000 + 0.5);
  if (value < 0 && milli != 0) out->put("-");
  out->append("%lld", milli / 1000);
  if (const long long rest = milli % 1000; rest != 0) {
    const char decimals[] = {'.', static_cast<char>('0' + rest / 100),
                             static_cast<char>('0' + rest / 10 % 10),
                             static_cast<char>('0' + rest % 10)};
    size_t end = sizeof decimals;
    while (decimals[end - 1] == '0') --end;
    out->put(string_view(decimals, end));
  }
}

// Sends the endpoint's status as cls, an info or an event, with every
// parameter the endpoint has: State always (ON, OFF, or ? while an
// input's value is unknown; an input of a level or a text is ON while its
// value is known), a level endpoint's Level as N/M (?/M while unknown),
// a text endpoint's Text (? while it has none). A measured value goes out
// as the text of its number, which a controller reads whatever its sign
// or decimals, where N/M could not carry it.
bool sendStatus(const XapBscEndpoint &e, const char *cls) {
  char message[XAP_DATA_LEN];
  xap::BoundedText out(message, sizeof message);
  xap::putFullHeader(&out, e.uid, cls, e.source, nullptr);
  out.put(isOutput(e) ? "output.state\n{\n" : "input.state\n{\n");
  const bool stated = e.type == XAP_BSC_BINARY || isOutput(e);
  out.put(!e.known                ? "State=?\n"
          : !stated               ? "State=ON\n"
          : e.state == XAP_BSC_ON ? "State=ON\n"
                                  : "State=OFF\n");
  if (e.type == XAP_BSC_LEVEL && e.range > 0) {
    if (e.known)
      out.append("Level=%lld/%d\n", static_cast<long long>(e.level), e.range);
    else
      out.append("Level=?/%d\n", e.range);
  } else if (e.type == XAP_BSC_LEVEL) {
    out.put("Text=");
    if (e.known)
      putDecimal(&out, e.level);
    else
      out.put("?");
    out.put("\n");
  }
  if (e.type == XAP_BSC_TEXT) {
    out.put("Text=");
    out.put(e.known && e.hasText ? e.text : "?");
    out.put("\n");
  }
  if (e.unit[0] != '\0') out.append("Unit=%s\n", e.unit);
  if (e.kind[0] != '\0') out.append("Kind=%s\n", e.kind);
  if (e.category[0] != '\0') out.append("Category=%s\n", e.category);
  if (e.precision >= 0) out.append("Precision=%d\n", e.precision);
  out.put("}\n");
  // The limits of a declaration and of a text keep a message far below
  // the size of a datagram.
  if (!out.fits()) {
    xapLog(XAP_LOG_ERR, "BSC message of %s does not fit, not sent", e.source);
    return false;
  }
  return xapSend(message) == 0;
}

// Why value does not fit the endpoint, or null; *fitted is the value as
// the endpoint keeps it (a level rounded to its step).
const char *misfit(const XapBscEndpoint &e, const XapBscValue &value,
                   XapBscValue *fitted) {
  *fitted = value;
  if (value.hasState) {
    if (value.state != XAP_BSC_ON && value.state != XAP_BSC_OFF)
      return "a state is on or off";
    if (!isOutput(e) && e.type != XAP_BSC_BINARY)
      return "an input of a level or a text has no state";
  }
  if (value.hasLevel) {
    if (e.type != XAP_BSC_LEVEL) return "the endpoint has no level";
    const double level = value.level;
    if (e.range > 0) {
      if (!(level >= 0 && level <= e.range))
        return "the level is outside its range";
      fitted->level = roundTo(level, 1);
    } else {
      if (!(level >= -xap::kLevelMax && level <= xap::kLevelMax))
        return "the level is not a finite number within its bounds";
      fitted->level = roundTo(level, 0.001);
    }
  }
  if (value.text != nullptr) {
    if (e.type != XAP_BSC_TEXT) return "the endpoint has no text";
    if (!isSendableText(value.text)) return "the text cannot be sent";
  }
  return nullptr;
}

// Takes a value that fits; true when it changed the endpoint.
bool take(XapBscEndpoint *e, const XapBscValue &value) {
  bool changed = false;
  const bool wasKnown = e->known;
  if (value.hasState && (!wasKnown || e->state != value.state)) {
    e->state = value.state;
    changed = true;
  }
  if (value.hasLevel && (!wasKnown || e->level != value.level)) {
    e->level = value.level;
    changed = true;
  }
  if (value.text != nullptr &&
      (!wasKnown || !e->hasText || std::strcmp(e->text, value.text) != 0)) {
    std::memcpy(e->text, value.text, std::strlen(value.text) + 1);
    e->hasText = true;
    changed = true;
  }
  if (value.hasState || value.hasLevel || value.text != nullptr)
    e->known = true;
  return changed;
}

// Sets a value as the endpoint keeps it: 1 changed, 0 already so, -1
// (logged) when it does not fit. The event is left to the caller.
int fitAndTake(XapBscEndpoint *e, const XapBscValue &value) {
  XapBscValue fitted;
  if (const char *why = misfit(*e, value, &fitted)) {
    xapLog(XAP_LOG_ERR, "Value of %s not set: %s", e->source, why);
    errno = EINVAL;
    return -1;
  }
  return take(e, fitted) ? 1 : 0;
}

// The event of a change that the program made, unless the endpoint's own
// command callback runs: its one event follows the callback.
void changed(const XapBscEndpoint &e) {
  if (e.announced && &e != inCallback) sendStatus(e, "xAPBSC.event");
}

// What an endpoint's infos say, to tell whether a command changed it.
struct Shown {
  bool known;
  int state;
  double level;
  bool hasText;
  char text[XAP_BSC_TEXT_MAX + 1];

  explicit Shown(const XapBscEndpoint &e)
      : known(e.known), state(e.state), level(e.level), hasText(e.hasText) {
    std::memcpy(text, e.text, sizeof text);
  }
  bool operator==(const Shown &other) const {
    return known == other.known && state == other.state &&
           level == other.level && hasText == other.hasText &&
           (!hasText || std::strcmp(text, other.text) == 0);
  }
};

// ---------------------------------------------------------------------------
// Queries and commands

// A message's target, and whether it matches the device's own address:
// a device's address reaches each of its endpoints. Matched once a
// message.
struct Target {
  const char *text = nullptr;  // null: the message has none
  bool device = false;
};

Target targetOf(const ParsedMessage &message) {
  const char *text = xapGetValueF(&message, "xap-header", "target");
  if (text == XAP_FILTER_ANY) return {};
  return {text, xapFilterAddrSubaddress(text, gXAP->sourceAddr) == 1};
}

// An endpoint is addressed by a target that matches its own address, or
// the device's.
bool addressed(const XapBscEndpoint &e, const Target &target) {
  return target.device || xapFilterAddrSubaddress(target.text, e.source) == 1;
}

// Announces, before a query or command is handled, the endpoints that are
// still to be announced at the end of the pass (below).
void announcePending();

void onQuery(void * /*userData*/) {
  const Target target = targetOf(gXAP->lastMessage);
  if (target.text == nullptr) return;
  announcePending();
  for (XapBscEndpoint *e : endpoints)
    if (e != nullptr && e->announced && addressed(*e, target))
      sendStatus(*e, "xAPBSC.info");
}

// Lines about refused commands: a burst of them, then one line for what
// a spell kept quiet, so that a flood from the network cannot fill a log.
constexpr int kRefusalBurst = 10;
constexpr time_t kRefusalSpell = 60;  // seconds of the monotonic clock

void logRefusal(const char *reason) {
  static time_t spellStart = 0;
  static int logged = 0;
  static long quiet = 0;
  const time_t now = xap::monotonicSeconds();
  if (logged == 0 || now - spellStart >= kRefusalSpell) {
    if (quiet > 0)
      xapLog(XAP_LOG_WRN, "%ld more BSC commands refused without a line",
             quiet);
    spellStart = now;
    logged = 0;
    quiet = 0;
  }
  if (logged < kRefusalBurst) {
    ++logged;
    xapLog(XAP_LOG_WRN, "%s", reason);
  } else {
    ++quiet;
  }
}

// One output.state or output.state.N block of a command: its elements
// [first, end).
struct Block {
  const MessageElement *first;
  const MessageElement *end;

  // The first value of key in the block, or null.
  const char *value(string_view key) const {
    for (const MessageElement *e = first; e != end; ++e)
      if (e->key != nullptr && e->value != nullptr &&
          xap::equalsNoCase(e->key, key))
        return e->value;
    return nullptr;
  }
};


// Why a command cannot be carried out, with the text it is about.
struct Refusal {
  char text[512];
  xap::BoundedText out{text, sizeof text};
  bool refused = false;

  // Starts the reason once; later faults of the same command add nothing.
  bool start(const char *source) {
    if (refused) return false;
    refused = true;
    out.put("Refused a BSC command from ");
    out.putEscaped(source != nullptr ? source : "(none)", 64);
    out.put(": ");
    return true;
  }
  void say(const char *before, const char *quoted, const char *after) {
    out.put(before);
    if (quoted != nullptr) {
      out.put("'");
      out.putEscaped(quoted, 64);
      out.put("'");
    }
    out.put(after);
  }
};

// The level a command asks of an output, in its steps; false with the
// reason in refusal when it has none such.
bool commandLevel(const XapBscEndpoint &e, const char *text, double *steps,
                  Refusal *refusal, const char *source) {
  xap::Level level;
  const char *why = nullptr;
  if (e.type != XAP_BSC_LEVEL) {
    if (refusal->start(source)) refusal->say(e.name, nullptr, " has no level");
    return false;
  }
  if (xap::readLevel(text, &level, &why)) {
    if (level.form != xap::LevelForm::Plain) {
      *steps = roundTo(level.share() * e.range, 1);
      return true;
    }
    if (level.value < 0)
      why = "is below 0";
    else if (level.value > e.range)
      why = "is above the endpoint's range";
    else {
      *steps = roundTo(level.value, 1);
      return true;
    }
  }
  if (refusal->start(source)) {
    refusal->say("the level ", text, " ");
    refusal->say(why, nullptr, "");
    refusal->say(" for ", nullptr, e.name);
  }
  return false;
}

// What the blocks of one command ask of one endpoint, the keys of a later
// block over those of an earlier one.
struct Change {
  XapBscEndpoint *endpoint = nullptr;  // null: no block reaches it
  enum class Switch : unsigned char { None, On, Off, Toggle } state{};
  bool hasLevel = false;
  double level = 0;
  const char *text = nullptr;
};

// Checks one block and adds what it asks of each endpoint it reaches to
// changes, by ID; a fault goes to refusal.
void readBlock(const Block &block, const Target &target, const char *source,
               Refusal *refusal, Change *changes) {
  const char *id = block.value("id");
  const char *state = block.value("state");
  const char *level = block.value("level");
  const char *text = block.value("text");
  long number = 0;
  if (id == nullptr) {
    if (refusal->start(source)) refusal->say("a block without ID", nullptr, "");
    return;
  }
  const bool every = std::strcmp(id, "*") == 0;
  if (!every && !xap::readBscId(id, &number)) {
    if (refusal->start(source)) refusal->say("the ID ", id, " is not one");
    return;
  }
  auto asked = Change::Switch::None;
  if (state != nullptr) {
    if (xap::equalsNoCase(state, "on"))
      asked = Change::Switch::On;
    else if (xap::equalsNoCase(state, "off"))
      asked = Change::Switch::Off;
    else if (xap::equalsNoCase(state, "toggle"))
      asked = Change::Switch::Toggle;
    else {
      if (refusal->start(source))
        refusal->say("the state ", state, " is not on, off or toggle");
      return;
    }
  }
  if (state == nullptr && level == nullptr && text == nullptr) {
    if (refusal->start(source))
      refusal->say("a block that sets nothing", nullptr, "");
    return;
  }
  bool any = false, output = false, taken = false;
  for (XapBscEndpoint *e : endpoints) {
    if (e == nullptr || !e->announced || (!every && e->id != number) ||
        !addressed(*e, target))
      continue;
    any = true;
    if (!isOutput(*e)) continue;  // ID=* reaches the outputs among them
    output = true;
    // ID=* gives each output what it has of the block (a relay the state
    // of a block that also dims); one ID names an endpoint that must have
    // every key.
    const bool useLevel =
        level != nullptr && (!every || e->type == XAP_BSC_LEVEL);
    const bool useText = text != nullptr && (!every || e->type == XAP_BSC_TEXT);
    if (state == nullptr && !useLevel && !useText) continue;
    taken = true;
    double steps = 0;
    if (useLevel && !commandLevel(*e, level, &steps, refusal, source)) return;
    if (useText) {
      if (e->type != XAP_BSC_TEXT) {
        if (refusal->start(source))
          refusal->say(e->name, nullptr, " has no text");
        return;
      }
      if (!isSendableText(text)) {
        if (refusal->start(source))
          refusal->say("the text ", text, " cannot be sent");
        return;
      }
    }
    Change &change = changes[e->id];
    change.endpoint = e;
    if (asked != Change::Switch::None) change.state = asked;
    if (useLevel) {
      change.hasLevel = true;
      change.level = steps;
    }
    if (useText) change.text = text;
  }
  // An ID of none of this device's endpoints is another device's.
  if (any && !output && refusal->start(source))
    refusal->say("the endpoint is an input", nullptr, "");
  else if (output && !taken && refusal->start(source))
    refusal->say("no endpoint it reaches has what the block sets", nullptr, "");
}

// Carries out what a command asks of one endpoint: one callback, and one
// event when the endpoint's value is not what it was before it.
void carryOut(XapBscEndpoint *e, const Change &change) {
  XapBscValue value{};
  if (change.state != Change::Switch::None) {
    value.hasState = 1;
    value.state = change.state == Change::Switch::On    ? XAP_BSC_ON
                  : change.state == Change::Switch::Off ? XAP_BSC_OFF
                  : e->state == XAP_BSC_ON              ? XAP_BSC_OFF
                                                        : XAP_BSC_ON;
  }
  value.hasLevel = change.hasLevel ? 1 : 0;
  value.level = change.level;
  value.text = change.text;
  const Shown before(*e);
  bool taken = true;
  if (e->callback != nullptr) {
    XapBscEndpoint *const outer = inCallback;
    inCallback = e;
    taken = e->callback(e, &value, e->userData) != 0;
    inCallback = outer;
  }
  // Removed by a callback: it says nothing more.
  if (endpoints[e->id] != e) return;
  if (taken)
    fitAndTake(e, value);
  else
    xapLog(XAP_LOG_INF, "%s did not take the command", e->source);
  if (e->announced && !(Shown(*e) == before)) sendStatus(*e, "xAPBSC.event");
}

void freeRemoved() {
  while (removed != nullptr) {
    XapBscEndpoint *const next = removed->nextRemoved;
    std::free(removed);
    removed = next;
  }
}

void onCommand(void * /*userData*/) {
  const ParsedMessage &message = gXAP->lastMessage;
  const Target target = targetOf(message);
  if (target.text == nullptr) return;
  announcePending();
  bool reached = false;
  for (const XapBscEndpoint *e : endpoints)
    reached =
        reached || (e != nullptr && e->announced && addressed(*e, target));
  if (!reached) return;
  const char *source = xapGetValueF(&message, "xap-header", "source");
  // Every block is checked before anything is carried out: a command that
  // cannot be honoured whole changes nothing.
  Refusal refusal;
  Change changes[256];
  const MessageElement *elements = message.elements;
  for (int i = 0; i < message.elementCount;) {
    int end = i + 1;
    while (end < message.elementCount &&
           elements[end].section == elements[i].section)
      ++end;
    if (xap::isBscBlock(elements[i].section, "output.state"))
      readBlock(Block{elements + i, elements + end}, target, source, &refusal,
                changes);
    i = end;
  }
  if (refusal.refused) {
    logRefusal(refusal.text);
    return;
  }
  // In the order of the IDs; an endpoint that a callback removed (or
  // removed and replaced) is left out.
  const bool outer = commanding;
  commanding = true;
  for (const Change &change : changes)
    if (change.endpoint != nullptr &&
        endpoints[change.endpoint->id] == change.endpoint)
      carryOut(change.endpoint, change);
  commanding = outer;
  if (!commanding) freeRemoved();
}

// ---------------------------------------------------------------------------
// The layer's timers and filter actions, in one place: the announcer of
// new endpoints (which ends itself once they are announced), the
// repeated infos (made again when their interval changes), and the
// actions of commands and queries, made with the first endpoint and kept
// for the life of the process.

bool listening = false;
xap::TimerRegistration announcer;
// The repeated infos: their interval (0: none) and their timer.
int infoInterval = XAP_BSC_INFO_INTERVAL;
xap::TimerRegistration refresher;

// Announces every endpoint not yet announced, then ends itself.
void announce(int /*interval*/, void * /*userData*/) {
  for (XapBscEndpoint *e : endpoints) {
    if (e == nullptr || e->announced) continue;
    e->announced = true;
    sendStatus(*e, "xAPBSC.info");
  }
  announcer.reset();
}

// A query or command can arrive in the pass that made an endpoint, before
// its first info: a device that owns port 3639 hears the LAN from its
// start, and a hub that knew the device's port before it restarted
// relays to it at once. Such an endpoint is announced then, and answers.
void announcePending() {
  if (announcer) announce(0, nullptr);
}

// Every announced endpoint's info again.
void refresh(int /*interval*/, void * /*userData*/) {
  for (XapBscEndpoint *e : endpoints)
    if (e != nullptr && e->announced) sendStatus(*e, "xAPBSC.info");
}

// The timer of the repeated infos at infoInterval from now, or none.
bool startRefresher() {
  refresher.reset();
  if (infoInterval == 0) return true;
  refresher.reset(xapAddTimeoutAction(refresh, infoInterval, nullptr));
  if (!refresher) return false;
  // Due at once as made: the announcer sends the first infos.
  xapTimeoutReset(refresher.get());
  return true;
}

bool listen() {
  struct Action {
    const char *cls;
    xapFilterCallback callback;
  };
  for (const Action &action :
       {Action{"xapbsc.cmd", onCommand}, Action{"xapbsc.query", onQuery}}) {
    XapFilter *filters = nullptr;
    if (xapAddFilter(&filters, "xap-header", "class", action.cls) == nullptr)
      return false;
    if (xapAddFilterAction(action.callback, filters, nullptr) == nullptr) {
      xapFreeFilterList(filters);
      return false;
    }
  }
  return true;
}

// Everything above, made with the first endpoint; false when memory ran
// out (what was made is kept for the next try).
bool startLayer() {
  if (!listening) listening = listen();
  if (!announcer) announcer.reset(xapAddTimeoutAction(announce, 1, nullptr));
  const bool repeating = refresher || infoInterval == 0 || startRefresher();
  return listening && announcer && repeating;
}

// ---------------------------------------------------------------------------
// Declarations

// Why the declaration cannot be an endpoint of this device, with its
// errno; a null reason when it can.
struct Fault {
  const char *why = nullptr;
  int code = 0;
};

Fault invalid(const XapBscDeclaration &declaration) {
  if (!isPlainWord(declaration.name, XAP_BSC_NAME_MAX, ":*>={}"))
    return {
        "the name is not 1 to 63 printable characters without blanks, :, "
        "*, >, =, { or }",
        EINVAL};
  if (declaration.id < 1 || declaration.id > 255)
    return {"the ID is not 1 to 255", EINVAL};
  if (endpoints[declaration.id] != nullptr) return {"the ID is taken", EEXIST};
  for (const XapBscEndpoint *e : endpoints)
    if (e != nullptr && xap::equalsNoCase(e->name, declaration.name))
      return {"the name is taken", EEXIST};
  if (declaration.direction != XAP_BSC_INPUT &&
      declaration.direction != XAP_BSC_OUTPUT)
    return {"the direction is neither input nor output", EINVAL};
  if (declaration.type != XAP_BSC_BINARY && declaration.type != XAP_BSC_LEVEL &&
      declaration.type != XAP_BSC_TEXT)
    return {"the type is not binary, level or text", EINVAL};
  if (declaration.range < 0 || declaration.range > XAP_BSC_RANGE_MAX)
    return {"the range is not 0 to 1000000", EINVAL};
  if ((declaration.unit != nullptr &&
       !isPlainWord(declaration.unit, XAP_BSC_UNIT_MAX, "={}")) ||
      (declaration.kind != nullptr &&
       !isPlainWord(declaration.kind, XAP_BSC_UNIT_MAX, "={}")) ||
      (declaration.category != nullptr &&
       !isPlainWord(declaration.category, XAP_BSC_UNIT_MAX, "={}")))
    return {
        "a unit, kind or category is not 1 to 15 printable characters "
        "without blanks, =, { or }",
        EINVAL};
  if (declaration.hasPrecision &&
      (declaration.precision < 0 || declaration.precision > 6))
    return {"the precision is not 0 to 6", EINVAL};
  if (std::strlen(gXAP->sourceAddr) + 1 + std::strlen(declaration.name) >=
      sizeof XapBscEndpoint::source)
    return {"the address is too long", EINVAL};
  return {};
}

// The device's UID as its endpoints need it: eight characters ending in
// 00, the device's own ID, so that no endpoint's UID is the device's.
bool endsInZeros(const char *uid) {
  const size_t length = std::strlen(uid);
  return length == 8 && uid[6] == '0' && uid[7] == '0';
}

// The error of a null handle.
template <typename T>
T none(T value) {
  errno = EINVAL;
  return value;
}

}  // namespace

extern "C" XapBscEndpoint *xapBscAddEndpoint(
    const XapBscDeclaration *declaration, xapBscCommandCallback callback,
    void *userData) {
  if (gXAP == nullptr) {
    xapLog(XAP_LOG_ERR, "BSC endpoint not added: the runtime is not started");
    errno = ENODEV;
    return nullptr;
  }
  if (declaration == nullptr) {
    xapLog(XAP_LOG_ERR, "BSC endpoint not added: no declaration");
    errno = EINVAL;
    return nullptr;
  }
  if (!endsInZeros(gXAP->uidText)) {
    xapLog(XAP_LOG_ERR,
           "BSC endpoint %d not added: the device's UID %s does not end in 00, "
           "and each endpoint's UID ends in its ID",
           declaration->id, gXAP->uidText);
    errno = EINVAL;
    return nullptr;
  }
  if (const Fault fault = invalid(*declaration); fault.why != nullptr) {
    xapLog(XAP_LOG_ERR, "BSC endpoint %d not added: %s", declaration->id,
           fault.why);
    errno = fault.code;
    return nullptr;
  }
  auto *e =
      static_cast<XapBscEndpoint *>(std::calloc(1, sizeof(XapBscEndpoint)));
  if (e == nullptr || !startLayer()) {
    std::free(e);
    xapLog(XAP_LOG_ERR, "Out of memory, BSC endpoint %d not added",
           declaration->id);
    errno = ENOMEM;
    return nullptr;
  }
  std::strcpy(e->name, declaration->name);
  std::snprintf(e->source, sizeof e->source, "%s:%s", gXAP->sourceAddr,
                declaration->name);
  std::snprintf(e->uid, sizeof e->uid, "%.6s%02X", gXAP->uidText,
                declaration->id);
  if (declaration->unit != nullptr) std::strcpy(e->unit, declaration->unit);
  if (declaration->kind != nullptr) std::strcpy(e->kind, declaration->kind);
  if (declaration->category != nullptr)
    std::strcpy(e->category, declaration->category);
  e->precision = declaration->hasPrecision ? declaration->precision : -1;
  e->id = declaration->id;
  e->direction = declaration->direction;
  e->type = declaration->type;
  e->range = declaration->range == 0 &&
                     declaration->direction == XAP_BSC_OUTPUT &&
                     declaration->type == XAP_BSC_LEVEL
                 ? 100
             : declaration->type == XAP_BSC_LEVEL ? declaration->range
                                                  : 0;
  e->known = declaration->direction == XAP_BSC_OUTPUT;
  e->state = XAP_BSC_OFF;
  e->callback = callback;
  e->userData = userData;
  endpoints[declaration->id] = e;
  xapLog(XAP_LOG_INF, "BSC endpoint %s UID %s", e->source, e->uid);
  return e;
}

extern "C" int xapBscRemoveEndpoint(XapBscEndpoint *endpoint) {
  if (endpoint == nullptr || endpoint->id < 1 || endpoint->id > 255 ||
      endpoints[endpoint->id] != endpoint)
    return none(-1);
  endpoints[endpoint->id] = nullptr;
  xapLog(XAP_LOG_INF, "BSC endpoint %s removed", endpoint->source);
  if (commanding) {
    endpoint->nextRemoved = removed;
    removed = endpoint;
  } else {
    std::free(endpoint);
  }
  return 0;
}

extern "C" int xapBscAnnounce(XapBscEndpoint *endpoint) {
  if (endpoint == nullptr) return none(-1);
  endpoint->announced = true;
  return sendStatus(*endpoint, "xAPBSC.info") ? 0 : -1;
}

extern "C" int xapBscSet(XapBscEndpoint *endpoint, const XapBscValue *value) {
  if (endpoint == nullptr || value == nullptr) return none(-1);
  const int result = fitAndTake(endpoint, *value);
  if (result == 1) changed(*endpoint);
  return result;
}

extern "C" int xapBscSetState(XapBscEndpoint *endpoint, XapBscState state) {
  XapBscValue value{};
  value.hasState = 1;
  value.state = state;
  return xapBscSet(endpoint, &value);
}

extern "C" int xapBscSetLevel(XapBscEndpoint *endpoint, double level) {
  XapBscValue value{};
  value.hasLevel = 1;
  value.level = level;
  return xapBscSet(endpoint, &value);
}

extern "C" int xapBscSetText(XapBscEndpoint *endpoint, const char *text) {
  XapBscValue value{};
  if (text == nullptr) return none(-1);
  value.text = text;
  return xapBscSet(endpoint, &value);
}

extern "C" int xapBscSetUnknown(XapBscEndpoint *endpoint) {
  if (endpoint == nullptr || isOutput(*endpoint)) return none(-1);
  if (!endpoint->known) return 0;
  endpoint->known = false;
  changed(*endpoint);
  return 1;
}

extern "C" int xapBscSetInfoInterval(int seconds) {
  if (seconds < 0 || seconds > 86400) return none(-1);
  const int before = infoInterval;
  infoInterval = seconds;
  // Before the first endpoint there is no timer yet: it starts with it.
  if (!refresher && !listening) return 0;
  if (startRefresher()) return 0;
  infoInterval = before;
  startRefresher();
  errno = ENOMEM;
  return -1;
}

extern "C" XapBscState xapBscGetState(const XapBscEndpoint *endpoint) {
  if (endpoint == nullptr || !endpoint->known) return XAP_BSC_UNKNOWN;
  if (!isOutput(*endpoint) && endpoint->type != XAP_BSC_BINARY)
    return XAP_BSC_ON;
  return endpoint->state == XAP_BSC_ON ? XAP_BSC_ON : XAP_BSC_OFF;
}

extern "C" double xapBscGetLevel(const XapBscEndpoint *endpoint) {
  return endpoint != nullptr ? endpoint->level : 0;
}

extern "C" const char *xapBscGetText(const XapBscEndpoint *endpoint) {
  return endpoint != nullptr && endpoint->hasText ? endpoint->text : nullptr;
}

extern "C" const char *xapBscGetName(const XapBscEndpoint *endpoint) {
  return endpoint != nullptr ? endpoint->name : nullptr;
}

extern "C" int xapBscGetId(const XapBscEndpoint *endpoint) {
  return endpoint != nullptr ? endpoint->id : 0;
}

extern "C" const char *xapBscGetSource(const XapBscEndpoint *endpoint) {
  return endpoint != nullptr ? endpoint->source : nullptr;
}

extern "C" const char *xapBscGetUID(const XapBscEndpoint *endpoint) {
  return endpoint != nullptr ? endpoint->uid : nullptr;
}
