#pragma once

#include <string>
#include <string_view>

#include "base/value.h"
#include "io/publisher.h"

// What the notifier and the audit log share.
namespace gantrel {

// A routing key word: letters, digits, "_" and "-" only, so that no text can reach past its place
// in a topic binding with ".", "*" or "#". Empty gives "unknown".
std::string routing_word(std::string_view text);

// A persistent JSON message with an id of its own.
io::Message json_message(std::string_view exchange, std::string routing_key,
                         const base::Value& body);

// Publishes, and logs a failure as one of `what`; never throws.
void publish_or_log(io::RabbitMQPublisher& publisher, const io::Message& message,
                    std::string_view what) noexcept;

}  // namespace gantrel
