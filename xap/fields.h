// The readers of the numbers that messages carry, one for each field: a
// heartbeat's interval, hop and port, and a BSC level (and the name of a
// BSC block). Every program that
// takes one of these from the network reads it here, so each field has one
// grammar and one set of bounds; what to do with a value that is refused
// (leave it out, take a default, refuse the message) is the caller's.
//
// All of them read the value as the parser hands it over and nothing
// around it: no blanks, no sign where none belongs, no other base, no
// exponent, nothing after the number. A null text is refused. The C
// library alone. Private to the library: not installed.
#ifndef XAP_FIELDS_H
#define XAP_FIELDS_H

#include <string_view>

namespace xap {

// A heartbeat's fields, in whole decimal numbers.
inline constexpr long kIntervalMin = 1;  // seconds
inline constexpr long kIntervalMax = 86400;
// The bridges a message has crossed: 1 as its device sent it.
inline constexpr long kHopMin = 1;
inline constexpr long kHopMax = 99;
inline constexpr long kPortMin = 1;
inline constexpr long kPortMax = 65535;

// True and *value set when text is a whole number within the field's
// bounds; else false and *value left alone.
bool readInterval(const char *text, long *seconds) noexcept;
bool readHop(const char *text, long *hop) noexcept;
bool readPort(const char *text, long *port) noexcept;

// A BSC endpoint's ID as a command's ID= names it: one or two hex digits
// (either case) of 1 to 255, the last two digits of the endpoint's UID.
// "*", every endpoint, is the caller's to recognise.
bool readBscId(const char *text, long *id) noexcept;

// The three ways BSC writes a level.
enum class LevelForm {
  Plain,     // "N": a number of the endpoint's own scale, or a measure
  Percent,   // "N%": N from 0 to 100
  Fraction,  // "N/M": N from 0 to M, of a range M above 0
};

// The magnitude of the largest N or M: doubles hold every whole number
// up to it exactly, and with it three decimals.
inline constexpr double kLevelMax = 1e12;

struct Level {
  LevelForm form = LevelForm::Plain;
  double value = 0;  // N: finite, within [-kLevelMax, kLevelMax]
  double range = 0;  // 100 for N%, M for N/M, 0 for a plain N
  // The share of its range, 0 to 1, for N% and N/M; 0 for a plain N.
  double share() const noexcept { return range > 0 ? value / range : 0; }
};

// True and *level set when text is a level: N a decimal number with an
// optional fraction ("41.5", ".5", "5."); a plain N may be negative (a
// measured temperature); N% and N/M are from 0 to their range. Whether a
// negative or fractional plain N suits an endpoint is the caller's
// policy. Else false, *level left alone and, when why is not null, *why
// set to what is wrong, a phrase that follows the level in a log line or
// a report ("is above its range").
bool readLevel(std::string_view text, Level *level,
               const char **why = nullptr) noexcept;

// True when text is a level that is not known: "?", or "?/M" with M a
// range as N/M has it, *range then set to M (0 for "?"). Else false and
// *range left alone.
bool readUnknownLevel(std::string_view text, double *range) noexcept;

// Whether a block is named name, or name.N with N decimal digits, without
// regard to case: BSC numbers a block only when a message repeats it.
bool isBscBlock(std::string_view block, std::string_view name) noexcept;

}  // namespace xap

#endif  // XAP_FIELDS_H
