#include "gantrel/publishing.h"

#include <cctype>
#include <exception>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"

namespace gantrel {

namespace {

constexpr base::Logger kLog("gantrel.publishing");

}  // namespace

std::string routing_word(std::string_view text) {
  std::string word;
  for (const char c : text) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    word.push_back(plain ? c : '_');
  }
  return word.empty() ? "unknown" : word;
}

io::Message json_message(std::string_view exchange, std::string routing_key,
                         const base::Value& body) {
  return {.route = {.exchange = std::string(exchange), .routing_key = std::move(routing_key)},
          .body = base::to_json(body),
          .message_id = base::random_uuid()};
}

void publish_or_log(io::RabbitMQPublisher& publisher, const io::Message& message,
                    std::string_view what) noexcept {
  std::string failure;
  try {
    publisher.publish(message);
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an unknown error";
  }
  kLog.error("Could not publish {} {} to {} under {}: {}", what, message.message_id,
             message.route.exchange, message.route.routing_key, failure);
}

}  // namespace gantrel
