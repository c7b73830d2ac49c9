// Micro-benchmarks of the message handling and the INI reader.
//
//   bench_micro [Google Benchmark options]   timings
//   bench_micro --sizes                      the parser cases' sizes
//   bench_micro --instructions [N]           runs each case N times (1000)
//     between callgrind's zero and dump requests, one dump per case, for
//     instruction counts: valgrind --tool=callgrind
//     --collect-atstart=no ... bench_micro --instructions
// Each case's set-up (copying a message text back before a parse, which
// parsing destroys) is outside the measured part in the instruction mode
// and inside it, by a memcpy, in the timings; see bench/README.md.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "xap/ini.h"
#include "xap/xap.h"

namespace {

const std::string kHeartbeat =
    "xap-hbeat\n{\nv=12\nhop=1\nuid=FF.00A5DC01:0000\nclass=xap-hbeat.alive\n"
    "source=tavix.hub.RaspberryPi-10.9.0.1\ninterval=60\nport=3640\n}\n";

// A header and one body block of 1,400 bytes in all.
std::string message1400() {
  std::string text =
      "xap-header\n{\nv=12\nhop=1\nuid=FF.00A5DC01:0000\n"
      "class=xapbsc.event\nsource=vendor.device.instance:lamp\n}\n"
      "xapbsc.event\n{\nstate=on\ntext=";
  const std::string tail = "\n}\n";
  // The padding is worked out before the tail goes on: the text is 130 bytes long here and the
  // tail is 3, so 1,267 x's bring the total to 1,400. The sizes are unsigned, so a longer header
  // must stay under that total or the subtraction wraps to a huge count.
  text.append(1400 - text.size() - tail.size(), 'x');
  text.append(tail);
  return text;
}

// 150 pairs in one block: the parser's full table.
std::string message150() {
  // Runs from k0=0 to k149=149, 1,140 bytes in all. The lookup cases ask for k149, the last pair,
  // so changing the count means changing them too.
  std::string text = "block\n{\n";
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    text.append("k").append(n).append("=").append(n).append("\n");
  }
  text.append("}\n");
  return text;
}

// A parser input that can be reloaded. Loading sets only the raw text and its length; the other
// fields of msg get their values from a later parse.
struct Message {
  ParsedMessage msg;
  explicit Message(const std::string &text) { load(text); }
  // Does not check the size: the text and its terminator must fit in msg.raw.
  void load(const std::string &text) {
    std::memcpy(msg.raw, text.data(), text.size());
    // size() leaves out the terminator, so it is written separately; without it a shorter text
    // would run on into the bytes of the previous one.
    msg.raw[text.size()] = '\0';
    msg.rawLength = static_cast<int32_t>(text.size());
  }
};

XapEndpoint gEndpoint{};

// Has to run before any case in either mode. The endpoint has static storage, so gXAP stays valid
// to the end; its strings are literals behind a const_cast and must not be written to.
void setUp() {
  setLoglevel(XAP_LOG_ERR);
  gEndpoint.uidText = const_cast<char *>("FF.00A5DC01:0000");
  gEndpoint.sourceAddr = const_cast<char *>("tavix.hub.bench");
  gXAP = &gEndpoint;
}

// Builds the file on the first call and returns the same path afterwards, so both modes can call
// it freely.
std::string iniFile() {
  static std::string path;
  if (path.empty()) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/xap-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/bench.ini";
    std::FILE *fp = std::fopen(path.c_str(), "w");
    // 1,000 lines: 10 sections of 99 keys, the looked-up key last.
    for (int s = 0; s < 10; ++s) {
      std::fprintf(fp, "[section%d]\n", s);
      for (int k = 0; k < 99; ++k) std::fprintf(fp, "key%d=value %d\n", k, k);
    }
    std::fprintf(fp, "; end\n");
    std::fclose(fp);
    // The static path was constructed before this handler is registered, so it is destroyed after
    // the handler runs and can still be read there. The file goes first because rmdir removes only
    // an empty directory.
    std::atexit([] {
      std::remove(path.c_str());
      rmdir(path.substr(0, path.rfind('/')).c_str());
    });
  }
  return path;
}

// The header holds only class and target, with no v, hop, uid or source.
const char *kShort =
    "xap-header\n{\nclass=xapbsc.cmd\ntarget=vendor.device.instance:lamp\n}\n"
    "xapbsc.cmd\n{\nstate=On\n}\n";

// ---------------------------------------------------------------------------
// Timings

void parseCase(benchmark::State &state, const std::string &text) {
  Message m(text);
  for (auto _ : state) {
    m.load(text);
    benchmark::DoNotOptimize(parseMsgF(&m.msg));
  }
  // Lets the library report bytes per second: the text's length once per iteration, without the
  // terminator.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(text.size()));
}
void BM_ParseHeartbeat(benchmark::State &s) { parseCase(s, kHeartbeat); }
void BM_Parse1400(benchmark::State &s) { parseCase(s, message1400()); }
void BM_Parse150Pairs(benchmark::State &s) { parseCase(s, message150()); }
BENCHMARK(BM_ParseHeartbeat);
BENCHMARK(BM_Parse1400);
BENCHMARK(BM_Parse150Pairs);

void BM_GetValueLast(benchmark::State &state) {
  Message m(message150());
  // Parsed once, outside the loop, so only the lookup is timed.
  parseMsgF(&m.msg);
  for (auto _ : state)
    benchmark::DoNotOptimize(xapGetValueF(&m.msg, "block", "k149"));
}
BENCHMARK(BM_GetValueLast);

// Pattern and address differ only in letter case.
void BM_FilterAddrPlain(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(xapFilterAddrSubaddress(
        "vendor.device.instance:lamp", "Vendor.Device.Instance:Lamp"));
}
void BM_FilterAddrWildcards(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(xapFilterAddrSubaddress(
        "vendor.*.>:lamp", "vendor.device.instance.room:lamp"));
}
BENCHMARK(BM_FilterAddrPlain);
BENCHMARK(BM_FilterAddrWildcards);

void BM_ParsedMsgToRaw(benchmark::State &state) {
  Message m(message1400());
  parseMsgF(&m.msg);
  char out[XAP_DATA_LEN];
  for (auto _ : state)
    benchmark::DoNotOptimize(parsedMsgToRawF(&m.msg, out, sizeof out));
}
BENCHMARK(BM_ParsedMsgToRaw);

void BM_FillShortXap(benchmark::State &state) {
  // The result is the caller's to free, so the timing includes the release as well as the call.
  for (auto _ : state) free(fillShortXap(kShort));
}
BENCHMARK(BM_FillShortXap);

void BM_IniGets1000Lines(benchmark::State &state) {
  // Fetched before the loop to keep the writing of the file out of the timing.
  const std::string path = iniFile();
  char buffer[64];
  for (auto _ : state)
    benchmark::DoNotOptimize(ini_gets("section9", "key98", "", buffer,
                                      sizeof buffer, path.c_str()));
}
BENCHMARK(BM_IniGets1000Lines);

// ---------------------------------------------------------------------------
// Instruction counts

struct Case {
  // Labels both the callgrind dump and the printed line.
  const char *name;
  std::function<void()> prepare;  // not counted
  std::function<void()> run;      // counted
};

int countInstructions(int runs) {
  // Static because the lambdas below use these without capturing them. The table and written
  // messages are separate from the reloaded ones: they are parsed once here and their cases have
  // no set-up to restore them.
  static Message heartbeat(kHeartbeat), big(message1400()),
      pairs(message150()), table(message150()), written(message1400());
  static const std::string t1400 = message1400(), t150 = message150();
  parseMsgF(&table.msg);
  parseMsgF(&written.msg);
  static char out[XAP_DATA_LEN];
  const std::string path = iniFile();
  const std::vector<Case> cases = {
      {"parseMsgF_heartbeat", [] { heartbeat.load(kHeartbeat); },
       [] { parseMsgF(&heartbeat.msg); }},
      {"parseMsgF_1400", [] { big.load(t1400); }, [] { parseMsgF(&big.msg); }},
      {"parseMsgF_150pairs", [] { pairs.load(t150); },
       [] { parseMsgF(&pairs.msg); }},
      {"xapGetValueF_last", [] {},
       [] { xapGetValueF(&table.msg, "block", "k149"); }},
      {"xapFilterAddrSubaddress_plain", [] {},
       [] {
         xapFilterAddrSubaddress("vendor.device.instance:lamp",
                                 "Vendor.Device.Instance:Lamp");
       }},
      {"xapFilterAddrSubaddress_wildcards", [] {},
       [] {
         xapFilterAddrSubaddress("vendor.*.>:lamp",
                                 "vendor.device.instance.room:lamp");
       }},
      {"parsedMsgToRawF_1400", [] {},
       [] { parsedMsgToRawF(&written.msg, out, sizeof out); }},
      {"fillShortXap", [] {}, [] { free(fillShortXap(kShort)); }},
      {"ini_gets_1000_lines", [] {},
       [&path] {
         char buffer[64];
         ini_gets("section9", "key98", "", buffer, sizeof buffer,
                  path.c_str());
       }},
  };
  for (const Case &c : cases) {
    // The warm run uses up a parse case's text, which is why the loop prepares again before its
    // first counted run.
    c.prepare();
    c.run();  // warm: first-call costs (stdio, allocator) stay out
    for (int i = 0; i < runs; ++i) {
      c.prepare();
      // Collection starts switched off, so the first toggle turns it on and the second off. The
      // two must stay paired, or set-up would be counted in place of the run.
      CALLGRIND_TOGGLE_COLLECT;
      c.run();
      CALLGRIND_TOGGLE_COLLECT;
    }
    // A dump also resets the counters, so each one holds a single case. Its totals cover all the
    // runs: divide by the run count for the cost of one call, which includes the std::function
    // call.
    CALLGRIND_DUMP_STATS_AT(c.name);
    std::printf("%s: %d runs\n", c.name, runs);
  }
  return 0;
}

}  // namespace

// Handles its own two modes before the library sees the arguments; they are recognised only as the
// first argument.
int main(int argc, char **argv) {
  setUp();
  if (argc >= 2 && std::strcmp(argv[1], "--sizes") == 0) {
    std::printf("heartbeat %zu\n1400 %zu\n150pairs %zu\n", kHeartbeat.size(),
                message1400().size(), message150().size());
    return 0;
  }
  // A count that is not a number becomes 0, which still warms and dumps each case but measures no
  // runs.
  if (argc >= 2 && std::strcmp(argv[1], "--instructions") == 0)
    return countInstructions(argc >= 3 ? std::atoi(argv[2]) : 1000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
