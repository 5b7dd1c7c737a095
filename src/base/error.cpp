#include "base/error.h"

namespace base {
namespace {

// What std::exception::what() says for an error with a payload.
std::string text_of(const Map& payload) {
  if (const Value* message = payload.find("message")) return message->text();
  return Value(payload).repr();
}

}  // namespace

Error::Error(std::string kind, const std::string& text)
    : std::runtime_error(text), kind_(std::move(kind)) {}

Error::Error(std::string kind, Map payload)
    : std::runtime_error(text_of(payload)), kind_(std::move(kind)), payload_(std::move(payload)) {}

std::string Error::message() const {
  if (const Value* message = payload_.find("message")) return message->text();
  return what();
}

std::string Error::repr() const {
  const Value argument = payload_.is_map() ? payload_ : Value(std::string(what()));
  return fmt::format("{}({})", kind_, argument.repr());
}

}  // namespace base
