// xap-listen --devices: the value of each BSC endpoint in every form that
// devices publish, under its device, in the table, the lines and JSON.
#include "listen-devices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace xaptools;

namespace {

ParsedMessage *parsed(const std::string &text) {
  static ParsedMessage msg;  // large
  std::memset(&msg, 0, sizeof msg);
  std::memcpy(msg.raw, text.c_str(), text.size() + 1);
  msg.rawLength = static_cast<int32_t>(text.size());
  parseMsgF(&msg);
  return &msg;
}

std::string status(const std::string &cls, const std::string &source,
                   const std::string &body, const std::string &uid = "FF00A101",
                   int hop = 1) {
  return "xap-header\n{\nv=12\nhop=" + std::to_string(hop) + "\nuid=" + uid +
         "\nclass=" + cls + "\nsource=" + source + "\n}\n" + body;
}

std::string heartbeat(const std::string &source, const std::string &uid) {
  return "xap-hbeat\n{\nv=12\nhop=1\nuid=" + uid +
         "\nclass=xap-hbeat.alive\nsource=" + source + "\ninterval=60\nport=3640\n}\n";
}

TEST(EndpointValue, EveryPublishedFormIsShown) {
  struct Row {
    const char *cls;
    const char *body;
    const char *shown;
  } rows[] = {
      // This project's lamp, and the forms of other makers.
      {"xAPBSC.info", "output.state\n{\nState=ON\nLevel=40/100\n}\n", "on 40%"},
      {"xapbsc.event", "Output.State.1\n{\nstate=off\nlevel=100/100\n}\n", "off 100%"},
      {"XAPBSC.EVENT", "OUTPUT.STATE\n{\nSTATE=On\nLEVEL=50%\n}\n", "on 50%"},
      {"xAPBSC.info", "output.state\n{\nState=OFF\nLevel=3/16\n}\n", "off 18.8%"},
      {"xAPBSC.event", "input.state\n{\nlevel=576\n}\n", "576"},
      {"xAPBSC.info", "input.state.2\n{\nState=ON\n}\n", "on"},
      // Not known: one "?", whichever parts say so.
      {"xAPBSC.info", "output.state\n{\nState=?\nLevel=?/255\n}\n", "?"},
      {"xAPBSC.info", "output.state\n{\nState=ON\nLevel=?\n}\n", "on ?"},
      {"xAPBSC.info", "input.state\n{\nState=?\n}\n", "?"},
      // A measured value: as the text of its number, or as an older
      // device's level; its state is left out.
      {"xAPBSC.event",
       "input.state\n{\nState=ON\nText=21.5\nUnit=C\nKind=temperature\n}\n",
       "21.5 \u00B0C"},
      {"xAPBSC.info", "input.state\n{\nState=?\nText=?\nUnit=C\nKind=temperature\n}\n",
       "?"},
      {"xAPBSC.info", "input.state\n{\nLevel=21.5\nUnit=C\n}\n", "21.5 \u00B0C"},
      {"xAPBSC.info", "input.state\n{\nState=ON\nLevel=-3.25\nUnit=F\n}\n",
       "-3.25 \u00B0F"},
      {"xAPBSC.info", "input.state\n{\nText=55\nUnit=%\nKind=humidity\n}\n", "55 %"},
      // Text, and DisplayText where there is no Text.
      {"xAPBSC.info", "output.state\n{\nState=ON\nText=Hello World: \"hi\"\n}\n",
       "on \"Hello World: \\\"hi\\\"\""},
      {"xAPBSC.info", "output.state\n{\nDisplayText=Hi\n}\n", "\"Hi\""},
      // A level that is none is left out.
      {"xAPBSC.info", "output.state\n{\nState=ON\nLevel=abc\n}\n", "on"},
  };
  for (const Row &row : rows) {
    EndpointValue value;
    ASSERT_TRUE(
        readEndpointValue(*parsed(status(row.cls, "acme.x.y:z", row.body)), &value))
        << row.body;
    EXPECT_EQ(value.shown(), row.shown) << row.body;
  }
  // Not a status, or a status without a value.
  for (const std::string &text :
       {status("xAPBSC.cmd", "acme.c.c", "output.state.1\n{\nid=*\nstate=on\n}\n"),
        status("xAPBSC.query", "acme.c.c", "request\n{\n}\n"),
        status("xAPBSC.info", "acme.x.y:z", "other\n{\nstate=on\n}\n"),
        status("xAPBSC.info", "acme.x.y:z", "output.statement\n{\nstate=on\n}\n"),
        status("xAPBSC.info", "acme.x.y:z", "output.state\n{\nid=01\n}\n")}) {
    EndpointValue value;
    EXPECT_FALSE(readEndpointValue(*parsed(text), &value)) << text;
  }
}

// The view's output, read back from a temporary file.
class View {
 public:
  explicit View(DeviceView::Form form) : file_(std::tmpfile()), view_(file_, form) {}
  ~View() { std::fclose(file_); }
  View(const View &) = delete;
  View &operator=(const View &) = delete;

  void hear(const std::string &text, long now = 100) {
    ASSERT_TRUE(view_.heard(parsed(text), now, "T"));
  }
  void tick(long now) { ASSERT_TRUE(view_.tick(now, "T")); }
  std::vector<std::string> lines() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
      std::string line = buffer;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    std::fseek(file_, 0, SEEK_END);
    return lines;
  }

 private:
  std::FILE *file_;
  DeviceView view_;
};

const std::string kLight = "output.state\n{\nState=ON\nLevel=40/100\n}\n";

TEST(DeviceView, LinesTellOfEachDeviceAndEachEndpointValueThatChanges) {
  View view(DeviceView::Form::kLine);
  view.hear(heartbeat("acme.lamp.desk", "FF00A100"));
  view.hear(status("xAPBSC.info", "acme.lamp.desk:light", kLight));
  // The same value again, the same bytes again: nothing new.
  view.hear(status("xAPBSC.event", "acme.lamp.desk:light", kLight));
  view.hear(status("xAPBSC.event", "acme.lamp.desk:light", kLight));
  view.hear(status("xAPBSC.event", "acme.lamp.desk:light",
                   "output.state\n{\nState=OFF\nLevel=40/100\n}\n"));
  // An endpoint heard before its device: the device appears with it.
  view.hear(status("xAPBSC.info", "acme.pond.garden:water",
                   "input.state\n{\nState=ON\nText=21.5\nUnit=C\nKind=temperature\n}\n",
                   "FF00B101", 2));
  EXPECT_EQ(view.lines(),
            (std::vector<std::string>{
                "T acme.lamp.desk FF00A100 60 xap-hbeat.alive alive",
                "T acme.lamp.desk:light FF00A101 xAPBSC.info on 40%",
                "T acme.lamp.desk:light FF00A101 xAPBSC.event off 40%",
                "T acme.pond.garden - - - -",
                "T acme.pond.garden:water FF00B101 xAPBSC.info 21.5 \u00B0C hop=2",
            }));
}

TEST(DeviceView, JsonHasEachDeviceAndEachEndpointValue) {
  View view(DeviceView::Form::kJson);
  view.hear(heartbeat("acme.lamp.desk", "FF00A100"));
  view.hear(status("xAPBSC.info", "acme.lamp.desk:light", kLight));
  view.hear(status("xAPBSC.info", "acme.pond.garden:water",
                   "input.state\n{\nState=?\nText=?\nUnit=C\nKind=temperature\n}\n"));
  const std::vector<std::string> lines = view.lines();
  ASSERT_EQ(lines.size(), 4u);
  using Json = nlohmann::json;
  EXPECT_EQ(Json::parse(lines[0]), Json::parse(R"({"time":"T","source":"acme.lamp.desk",
      "uid":"FF00A100","interval":60,"class":"xap-hbeat.alive","state":"alive","hop":1})"));
  EXPECT_EQ(Json::parse(lines[1]),
            Json::parse(R"({"time":"T","source":"acme.lamp.desk:light",
      "device":"acme.lamp.desk","endpoint":"light","uid":"FF00A101","class":"xAPBSC.info",
      "hop":1,"value":{"state":"on","level":"40/100","share":0.4},"shown":"on 40%"})"));
  EXPECT_EQ(Json::parse(lines[2])["uid"], nullptr);
  EXPECT_EQ(
      Json::parse(lines[3])["value"],
      Json::parse(R"({"state":null,"level":null,"unit":"°C","kind":"temperature"})"));
  EXPECT_EQ(Json::parse(lines[3])["shown"], "?");
}

TEST(DeviceView, TableCountsDevicesAndEndpointsApartAndShowsValuesUnderTheirDevice) {
  View view(DeviceView::Form::kTable);
  view.hear(heartbeat("acme.lamp.desk", "FF00A100"));
  view.hear(status("xAPBSC.info", "acme.lamp.desk:light", kLight));
  view.hear(status("xAPBSC.info", "ACME.Lamp.Desk:Switch",
                   "output.state\n{\nState=OFF\n}\n", "FF00A102"));
  view.hear(heartbeat("acme.pond.garden", "FF00B100"));
  view.hear(status("xAPBSC.info", "acme.pond.garden:water",
                   "input.state\n{\nState=ON\nText=21.5\nUnit=C\nKind=temperature\n}\n",
                   "FF00B101"));
  view.tick(102);
  std::string last;
  for (const std::string &line : view.lines()) last += line + "\n";
  last = last.substr(last.rfind("\x1b[H\x1b[2J") + 7);
  EXPECT_EQ(
      last,
      "xAP devices heard: 2, endpoints: 3\n"
      "\n"
      "SOURCE            UID       INTERVAL  LAST CLASS       LAST SEEN  STATE  HOP  "
      "VALUE\n"
      "acme.lamp.desk    FF00A100  60s       xap-hbeat.alive  2s ago     alive  1\n"
      "  :light          FF00A101            xAPBSC.info      2s ago            1    on "
      "40%\n"
      "  :Switch         FF00A102            xAPBSC.info      2s ago            1    "
      "off\n"
      "acme.pond.garden  FF00B100  60s       xap-hbeat.alive  2s ago     alive  1\n"
      "  :water          FF00B101            xAPBSC.info      2s ago            1    "
      "21.5 \u00B0C\n");
}

}  // namespace
