#include "json.h"

#include "xap/text.h"

namespace xaptools {

namespace {

// The field that holds a first block of this name, or null when the block
// is an ordinary one.
const char *headerField(const char *blockName) {
  if (xap::equalsNoCase(blockName, "xap-header")) return "header";
  if (xap::equalsNoCase(blockName, "xap-hbeat")) return "heartbeat";
  return nullptr;
}

}  // namespace

nlohmann::ordered_json messageToJson(const ParsedMessage &message) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  nlohmann::ordered_json *values = nullptr;
  const char *section = nullptr;
  const int count = message.elementCount < XAP_MAX_MSG_ELEMENTS
                        ? message.elementCount
                        : XAP_MAX_MSG_ELEMENTS;
  for (int i = 0; i < count; ++i) {
    const MessageElement &element = message.elements[i];
    // The elements of one block share their section pointer; two blocks
    // of one name have two.
    if (element.section != section) {
      section = element.section;
      const char *field = i == 0 ? headerField(section) : nullptr;
      if (field != nullptr) {
        result[field] = nlohmann::ordered_json::object();
        values = &result[field];
      } else {
        blocks.push_back({{"name", section},
                          {"values", nlohmann::ordered_json::object()}});
        values = &blocks.back()["values"];
      }
    }
    if (element.key != nullptr && element.value != nullptr &&
        !values->contains(element.key))
      (*values)[element.key] = element.value;
  }
  result["blocks"] = std::move(blocks);
  return result;
}

std::string jsonText(const nlohmann::ordered_json &value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace xaptools
