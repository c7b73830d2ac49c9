// The broker's reasons by their names: the return codes of an MQTT 3.1.1
// CONNACK, the reason codes (and reason strings) of an MQTT 5 CONNACK and
// DISCONNECT, each from a scripted broker of its own.
#include "mqtt_fixture.h"
#include "scripted_broker.h"

#include <string>
#include <vector>

using namespace xapmqtttest;

namespace {

TEST_F(BridgeNet, BrokersReasonsAreLoggedByTheirNames) {
  struct Case {
    bool v5;  // a linked bridge speaks MQTT 5
    std::string answer;
    std::string line;
  };
  const std::vector<Case> cases = {
      {false, ScriptedBroker::connack311(1),
       "The broker refused the connection: Connection Refused: unacceptable protocol "
       "version."},
      {false, ScriptedBroker::connack311(4),
       "The broker refused the connection: Connection Refused: bad user name or "
       "password."},
      {false, ScriptedBroker::connack311(5),
       "The broker refused the connection: Connection Refused: not authorised."},
      {true, ScriptedBroker::connack5(0x87),
       "The broker refused the connection: Not authorized"},
      {true, ScriptedBroker::connack5(0x9F, "too many attempts"),
       "The broker refused the connection: Connection rate exceeded: too many attempts"},
      {true, ScriptedBroker::connack5(0) + ScriptedBroker::disconnect5(0x8E),
       "Broker connection lost (Session taken over)"},
      // libmosquitto 2.0 hands on no reason string of a DISCONNECT.
      {true,
       ScriptedBroker::connack5(0) +
           ScriptedBroker::disconnect5(0x97, "Message queue is overloaded"),
       "Broker connection lost (Quota exceeded"},
      {true, ScriptedBroker::connack5(0) + ScriptedBroker::disconnect5(0x8B),
       "Broker connection lost (Server shutting down)"},
  };
  // All at once, each bridge with its broker on a port of its own.
  std::vector<std::unique_ptr<ScriptedBroker>> brokers;
  std::vector<std::unique_ptr<Process>> bridges;
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint16_t port = static_cast<uint16_t>(1900 + i);
    brokers.push_back(std::make_unique<ScriptedBroker>());
    brokers.back()->answer(cases[i].answer);
    ASSERT_TRUE(brokers.back()->start(port));
    std::vector<std::string> argv = {builtProgram("xap-mqtt"),
                                     "-i",
                                     kInterface,
                                     "-n",
                                     "r" + std::to_string(i),
                                     "-d",
                                     "6",
                                     "-b",
                                     "127.0.0.1:" + std::to_string(port)};
    if (cases[i].v5) argv.push_back("--link");
    bridges.push_back(std::make_unique<Process>(argv));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(bridges[i]->waitFor(cases[i].line, 10000)) << i << "\n"
                                                           << bridges[i]->output();
    EXPECT_EQ(bridges[i]->count("Unknown error"), 0u) << bridges[i]->output();
    EXPECT_EQ(bridges[i]->count("MQTT 3.1.1"), 0u) << bridges[i]->output();
    EXPECT_EQ(terminate(*bridges[i]), 0) << bridges[i]->output();
  }
}

}  // namespace
