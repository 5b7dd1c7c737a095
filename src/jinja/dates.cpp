#include "jinja/tree.h"

namespace jinja {

Value arrow_module() { return Value(std::make_shared<Namespace>(Map{})); }

}  // namespace jinja
