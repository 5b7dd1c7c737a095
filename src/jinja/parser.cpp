#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "jinja/lexer.h"
#include "jinja/nodes.h"

namespace jinja {
namespace {

using Type = Token::Type;

class Parser {
 public:
  Parser(std::vector<Token> tokens, const Registry& registry, const Limits& limits)
      : tokens_(std::move(tokens)),
        registry_(registry),
        limits_(limits),
        tree_(std::make_shared<Template>()) {}

  std::shared_ptr<Template> run() {
    tree_->body = body({});
    if (current().type != Type::eof) fail_unexpected(current());
    // What a well-formed template still cannot do shows only once all of it has been read, in
    // the order that Jinja finds it: a block defined twice, what it cannot compile, then what its
    // expressions refuse.
    if (!twice_.empty())
      fail(twice_.front().first, twice_.front().second, "TemplateAssertionError");
    if (!unknown_.empty()) {
      fail(unknown_.front().first, unknown_.front().second, "TemplateAssertionError");
    }
    if (!refused_.empty()) fail(refused_.front().first, refused_.front().second, "SyntaxError");
    return std::move(tree_);
  }

 private:
  // ---- Tokens ----

  const Token& current() const {
    const Token& token = tokens_[pos_];
    if (token.type == Type::error) fail(token.line, token.value);
    return token;
  }
  const Token& peek(std::size_t ahead = 1) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  const Token& next() {
    const Token& token = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return token;
  }
  bool skip_op(std::string_view op) {
    if (!current().is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!current().is_name(name)) return false;
    next();
    return true;
  }

  // TemplateAssertionError for a template that reads well but asks for what cannot be, and
  // SyntaxError for what the language of the expressions refuses.
  [[noreturn]] void fail(int line, const std::string& message,
                         std::string kind = "TemplateSyntaxError") const {
    throw base::Error(std::move(kind), Map{{"message", message}, {"line", line}});
  }
  [[noreturn]] void fail_unexpected(const Token& token) const {
    fail(token.line, "unexpected '" + token.describe() + "'");
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) {
      fail(current().line, fmt::format("expected token '{}', got '{}'", op, current().describe()));
    }
  }
  void expect(Type type, std::string_view what) {
    if (current().type != type) {
      if (current().type == Type::eof) {
        fail(current().line, fmt::format("unexpected end of template, expected '{}'.", what));
      }
      fail(current().line,
           fmt::format("expected token '{}', got '{}'", what, current().describe()));
    }
    next();
  }
  void expect_block_end() { expect(Type::block_end, "end of statement block"); }
  std::string expect_name() {
    if (current().type != Type::name) {
      fail(current().line, fmt::format("expected token 'name', got '{}'", current().describe()));
    }
    return next().value;
  }

  int symbol(const std::string& name) {
    auto found = symbols_.find(name);
    if (found != symbols_.end()) return found->second;
    const int id = static_cast<int>(tree_->names.size());
    tree_->names.push_back(name);
    symbols_.emplace(name, id);
    return id;
  }

  // Bounds the nesting of the parser's own recursion.
  struct Nest {
    explicit Nest(Parser& parser) : parser_(parser) {
      ++parser_.budget_;
      if (++parser_.depth_ > parser_.limits_.max_nesting) {
        parser_.fail(parser_.current().line, "the template nests too deeply");
      }
    }
    ~Nest() {
      --parser_.depth_;
      --parser_.budget_;
    }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& parser_;
  };

  // Bounds how deep a chain of operators, filters and look-ups makes the tree.
  struct Chain {
    explicit Chain(Parser& parser) : parser_(parser), saved_(parser.budget_) {}
    ~Chain() { parser_.budget_ = saved_; }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    void step() {
      if (++parser_.budget_ > parser_.limits_.max_nesting * 10) {
        parser_.fail(parser_.current().line, "the template nests too deeply");
      }
    }
    Parser& parser_;
    int saved_;
  };

  template <class Node>
  std::unique_ptr<Node> node(int line) {
    auto made = std::make_unique<Node>();
    made->line = line;
    return made;
  }

  // ---- Statements ----

  // Until a block whose first name is in `ends`, which is left unread.
  Body body(const std::vector<std::string_view>& ends) {
    Nest nest(*this);
    Body statements;
    while (true) {
      const Token& token = current();
      if (token.type == Type::eof) {
        if (!ends.empty()) fail_unclosed(token, ends, "Unexpected end of template.");
        return statements;
      }
      if (token.type == Type::data || token.type == Type::variable_begin) {
        auto* output =
            statements.empty() ? nullptr : dynamic_cast<OutputStmt*>(statements.back().get());
        if (output == nullptr) {
          statements.push_back(node<OutputStmt>(token.line));
          output = static_cast<OutputStmt*>(statements.back().get());
        }
        OutputStmt::Part part;
        part.line = token.line;
        if (token.type == Type::data) {
          part.text = next().value;
        } else {
          next();
          part.expr = tuple_expression();
          expect(Type::variable_end, "end of print statement");
        }
        output->parts.push_back(std::move(part));
      } else if (token.type == Type::block_begin) {
        const Token& keyword = peek();
        if (keyword.type == Type::name && base::is_one_of(keyword.value, ends)) return statements;
        next();
        statements.push_back(statement(ends));
      } else {
        fail_unexpected(token);
      }
    }
  }

  [[noreturn]] void fail_unclosed(const Token& token, const std::vector<std::string_view>& ends,
                                  const std::string& start) const {
    std::string message = start;
    if (!ends.empty()) {
      std::string names;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (i > 0) names += " or ";
        names += "'" + std::string(ends[i]) + "'";
      }
      message += " Jinja was looking for the following tags: " + names + ".";
      if (!open_blocks_.empty()) {
        message += " The innermost block that needs to be closed is '" + open_blocks_.back() + "'.";
      }
    }
    fail(token.line, message);
  }

  std::unique_ptr<Stmt> statement(const std::vector<std::string_view>& ends) {
    const Token& keyword = current();
    if (keyword.type != Type::name) fail(keyword.line, "tag name expected");
    const std::string& name = keyword.value;
    const int line = keyword.line;
    using Handler = std::unique_ptr<Stmt> (Parser::*)(int);
    static const std::pair<std::string_view, Handler> kStatements[] = {
        {"for", &Parser::for_statement},       {"if", &Parser::if_statement},
        {"set", &Parser::set_statement},       {"with", &Parser::with_statement},
        {"macro", &Parser::macro_statement},   {"call", &Parser::call_statement},
        {"filter", &Parser::filter_statement}, {"do", &Parser::do_statement},
        {"break", &Parser::break_statement},   {"continue", &Parser::continue_statement},
        {"block", &Parser::block_statement},   {"autoescape", &Parser::autoescape_statement},
    };
    for (const auto& [tag, handler] : kStatements) {
      if (name == tag) {
        next();
        open_blocks_.push_back(name);
        auto made = (this->*handler)(line);
        open_blocks_.pop_back();
        return made;
      }
    }
    fail_unclosed(keyword, ends, "Encountered unknown tag '" + name + "'.");
  }

  // Reads "{% name" of an end tag, or of "else" and "elif".
  std::string block_keyword() {
    expect(Type::block_begin, "begin of statement block");
    return next().value;
  }

  std::unique_ptr<Stmt> for_statement(int line) {
    auto loop = node<ForStmt>(line);
    loop->target = target(true, false);
    const auto names_loop = [](const auto& self, const Target& where) -> bool {
      if (where.kind == Target::Kind::name) return where.name == "loop";
      return std::ranges::any_of(where.items, [&](const Target& item) { return self(self, item); });
    };
    if (names_loop(names_loop, loop->target)) {
      unknown_.emplace_back(line, "Can't assign to special loop variable in for-loop target");
    }
    if (!skip_name("in")) {
      fail(current().line, fmt::format("expected token 'in', got '{}'", current().describe()));
    }
    loop->iterable = tuple_expression(true);
    if (skip_name("if")) loop->condition = expression();
    loop->recursive = skip_name("recursive");
    expect_block_end();
    ++loops_;
    loop->body = body({"endfor", "else"});
    --loops_;
    if (block_keyword() == "else") {
      expect_block_end();
      loop->otherwise = body({"endfor"});
      block_keyword();
    }
    expect_block_end();
    return loop;
  }

  std::unique_ptr<Stmt> if_statement(int line) {
    // Unknown filters and tests inside an if fail only if they run.
    ++soft_;
    struct Restore {
      int& soft;
      ~Restore() { --soft; }
    } restore{soft_};
    auto branch = node<IfStmt>(line);
    while (true) {
      // The condition of a statement takes no inline `if` unless it stands in brackets.
      ExprPtr test = tuple_expression(true);
      expect_block_end();
      Body then = body({"elif", "else", "endif"});
      branch->branches.emplace_back(std::move(test), std::move(then));
      const std::string keyword = block_keyword();
      if (keyword == "elif") continue;
      if (keyword == "else") {
        expect_block_end();
        branch->otherwise = body({"endif"});
        block_keyword();
      }
      break;
    }
    expect_block_end();
    return branch;
  }

  std::unique_ptr<Stmt> set_statement(int line) {
    Target where = target(true, true);
    if (skip_op("=")) {
      auto set = node<SetStmt>(line);
      set->target = std::move(where);
      set->value = tuple_expression();
      expect_block_end();
      return set;
    }
    auto set = node<SetBlockStmt>(line);
    set->target = std::move(where);
    if (current().is_op("|")) set->filter = filters(placeholder(line));
    expect_block_end();
    set->body = body({"endset"});
    block_keyword();
    expect_block_end();
    return set;
  }

  std::unique_ptr<Stmt> with_statement(int line) {
    auto with = node<WithStmt>(line);
    while (current().type != Type::block_end) {
      if (!with->assignments.empty()) expect_op(",");
      Target where = target(false, false);
      expect_op("=");
      with->assignments.emplace_back(std::move(where), expression());
    }
    expect_block_end();
    with->body = body({"endwith"});
    block_keyword();
    expect_block_end();
    return with;
  }

  // "(a, b=1, c=a)" of a macro or a call block.
  void signature(MacroDef& definition) {
    expect_op("(");
    while (!skip_op(")")) {
      if (!definition.params.empty()) expect_op(",");
      const int line = current().line;
      const std::string name = expect_name();
      if (name.starts_with("_")) fail(line, "names starting with an underscore are reserved");
      if (base::is_one_of(name, definition.param_names)) {
        refused_.emplace_back(line, "duplicate argument '" + name + "' in function definition");
      }
      definition.params.push_back(symbol(name));
      definition.param_names.push_back(name);
      note_set(name);
      if (skip_op("=")) {
        definition.defaults.push_back(expression());
      } else if (!definition.defaults.empty()) {
        fail(line, "non-default argument follows default argument");
      }
    }
  }

  // Parses a macro body, noting which of varargs, kwargs and caller it reads. `faults` is where
  // the statement's own compile faults go among the others: before those of its signature and,
  // for a call block, of its call.
  void macro_body(MacroDef& definition, std::string_view end, std::size_t faults) {
    bodies_.emplace_back();
    const int saved_loops = loops_;
    loops_ = 0;
    definition.body = body({end});
    loops_ = saved_loops;
    const std::set<std::string_view> read = std::move(bodies_.back().read);
    bodies_.pop_back();
    const auto param = std::ranges::find(definition.param_names, "caller");
    const auto is_param = [&](std::string_view name) {
      return base::is_one_of(name, definition.param_names);
    };
    definition.catch_varargs = read.contains("varargs") && !is_param("varargs");
    definition.catch_kwargs = read.contains("kwargs") && !is_param("kwargs");
    definition.catch_caller = read.contains("caller") && param == definition.param_names.end();
    // A `caller` parameter stands for the caller only when a call may leave it out.
    const auto first_default = definition.params.size() - definition.defaults.size();
    if (read.contains("caller") && param != definition.param_names.end() &&
        static_cast<std::size_t>(param - definition.param_names.begin()) < first_default) {
      unknown_.emplace(unknown_.begin() + static_cast<std::ptrdiff_t>(faults), definition.line,
                       "When defining macros or call blocks the special \"caller\" argument must "
                       "be omitted or be given a default.");
    }
    definition.varargs_symbol = symbol("varargs");
    definition.kwargs_symbol = symbol("kwargs");
    definition.caller_symbol = symbol("caller");
  }

  // What a macro body takes from its call: the special names that it reads before it sets them.
  // A name set anywhere in the body stops counting from there on, as in Jinja.
  struct BodyNames {
    std::set<std::string_view> read;
    std::set<std::string_view> set;
  };
  // The special name that `name` is, as a view that outlives the token; empty for another name.
  static std::string_view special(std::string_view name) {
    for (std::string_view known : {"varargs", "kwargs", "caller"}) {
      if (known == name) return known;
    }
    return {};
  }
  void note_read(std::string_view name) {
    const std::string_view known = special(name);
    if (known.empty()) return;
    for (BodyNames& names : bodies_) {
      if (!names.set.contains(known)) names.read.insert(known);
    }
  }
  void note_set(std::string_view name) {
    const std::string_view known = special(name);
    if (known.empty()) return;
    for (BodyNames& names : bodies_) names.set.insert(known);
  }

  std::unique_ptr<Stmt> macro_statement(int line) {
    auto definition = std::make_unique<MacroDef>();
    definition->line = line;
    definition->name = expect_name();
    const std::size_t faults = unknown_.size();
    signature(*definition);
    expect_block_end();
    macro_body(*definition, "endmacro", faults);
    block_keyword();
    expect_block_end();
    auto statement = node<MacroStmt>(line);
    statement->symbol = symbol(definition->name);
    statement->definition = definition.get();
    tree_->macros.push_back(std::move(definition));
    return statement;
  }

  std::unique_ptr<Stmt> call_statement(int line) {
    auto definition = std::make_unique<MacroDef>();
    definition->line = line;
    definition->name = "caller";
    definition->anonymous = true;
    const std::size_t faults = unknown_.size();
    if (current().is_op("(")) signature(*definition);
    auto statement = node<CallBlockStmt>(line);
    statement->call = expression();
    if (dynamic_cast<Call*>(statement->call.get()) == nullptr) {
      fail(line, "expected call");
    }
    expect_block_end();
    macro_body(*definition, "endcall", faults);
    block_keyword();
    expect_block_end();
    statement->caller = definition.get();
    tree_->macros.push_back(std::move(definition));
    return statement;
  }

  std::unique_ptr<Stmt> filter_statement(int line) {
    auto block = node<FilterBlockStmt>(line);
    block->filter = filters(filter(placeholder(line), line), false);
    expect_block_end();
    block->body = body({"endfilter"});
    block_keyword();
    expect_block_end();
    return block;
  }

  std::unique_ptr<Stmt> autoescape_statement(int line) {
    auto block = node<AutoescapeStmt>(line);
    block->enabled = expression();
    expect_block_end();
    block->body = body({"endautoescape"});
    block_keyword();
    expect_block_end();
    return block;
  }

  std::unique_ptr<Stmt> do_statement(int line) {
    auto statement = node<DoStmt>(line);
    statement->expr = tuple_expression();
    expect_block_end();
    return statement;
  }

  std::unique_ptr<Stmt> break_statement(int line) { return flow(line, Render::Flow::break_loop); }
  std::unique_ptr<Stmt> continue_statement(int line) {
    return flow(line, Render::Flow::continue_loop);
  }
  std::unique_ptr<Stmt> flow(int line, Render::Flow kind) {
    if (loops_ == 0) refused_.emplace_back(line, "'" + open_blocks_.back() + "' outside loop");
    auto statement = node<FlowStmt>(line);
    statement->flow = kind;
    expect_block_end();
    return statement;
  }

  std::unique_ptr<Stmt> block_statement(int line) {
    auto block = node<ScopeStmt>(line);
    const std::string name = expect_name();
    for (const auto& [known, body] : tree_->blocks) {
      if (known == name) twice_.emplace_back(line, "block '" + name + "' defined twice");
    }
    block->scoped = skip_name("scoped");
    skip_name("required");
    expect_block_end();
    const int saved_loops = loops_;
    loops_ = 0;
    // A block is rendered on its own, so what it reads is none of an enclosing macro's business.
    std::vector<BodyNames> saved_bodies = std::exchange(bodies_, {});
    block->body = body({"endblock"});
    bodies_ = std::move(saved_bodies);
    loops_ = saved_loops;
    block_keyword();
    if (current().type == Type::name && current().value == name) next();
    expect_block_end();
    tree_->blocks.emplace_back(name, &block->body);
    return block;
  }

  // A name, a tuple of names, or (with `attributes`) "namespace.attribute".
  Target target(bool allow_tuple, bool attributes) {
    Nest nest(*this);
    Target first = single_target(attributes);
    if (!allow_tuple || !current().is_op(",")) return first;
    Target tuple;
    tuple.kind = Target::Kind::tuple;
    tuple.items.push_back(std::move(first));
    while (skip_op(",")) {
      if (current().type != Type::name && !current().is_op("(")) break;
      tuple.items.push_back(single_target(attributes));
    }
    return tuple;
  }

  Target single_target(bool attributes) {
    if (skip_op("(")) {
      Target inner = target(true, false);
      if (inner.kind != Target::Kind::tuple) {
        Target tuple;
        tuple.kind = Target::Kind::tuple;
        tuple.items.push_back(std::move(inner));
        inner = std::move(tuple);
      }
      expect_op(")");
      return inner;
    }
    const int line = current().line;
    if (current().type != Type::name) {
      fail(line, fmt::format("Expected an expression, got '{}'", current().describe()));
    }
    Target where;
    where.name = next().value;
    where.symbol = symbol(where.name);
    if (attributes && skip_op(".")) {
      where.kind = Target::Kind::attribute;
      where.attribute = expect_name();
    } else if (base::is_one_of(where.name, kReserved)) {
      fail(line, "can't assign to 'const'");
    } else {
      note_set(where.name);
    }
    return where;
  }

  static constexpr std::string_view kReserved[] = {"true", "false", "none",
                                                   "True", "False", "None"};

  // ---- Expressions ----

  ExprPtr placeholder(int line) { return node<Placeholder>(line); }

  // Expressions separated by commas make a tuple.
  ExprPtr tuple_expression(bool no_condition = false) {
    const int line = current().line;
    if (ends_tuple() && !current().is_op("(")) {
      fail(line, fmt::format("Expected an expression, got '{}'", current().describe()));
    }
    std::vector<ExprPtr> items;
    bool trailing_comma = false;
    while (true) {
      if (!items.empty()) {
        if (!skip_op(",")) break;
        trailing_comma = true;
        if (ends_tuple()) break;
      }
      items.push_back(no_condition ? or_expression() : expression());
      trailing_comma = false;
    }
    if (items.size() == 1 && !trailing_comma) return std::move(items.front());
    {
      auto tuple = node<ListExpr>(line);
      tuple->tuple = true;
      tuple->items = std::move(items);
      return tuple;
    }
    return std::move(items.front());
  }

  bool ends_tuple() const {
    const Token& token = current();
    return token.type == Type::variable_end || token.type == Type::block_end ||
           token.type == Type::eof || token.is_op(")") || token.is_op("]") || token.is_op("}") ||
           token.is_name("in") || token.is_name("recursive") || token.is_name("if");
  }

  ExprPtr expression() {
    Nest nest(*this);
    const std::size_t unknown_before = unknown_.size();
    ExprPtr result = or_expression();
    Chain chain(*this);
    if (current().is_name("if")) unknown_.resize(unknown_before);
    while (current().is_name("if")) {
      chain.step();
      const int line = next().line;
      auto conditional = node<Conditional>(line);
      conditional->yes = std::move(result);
      ++soft_;
      conditional->test = or_expression();
      if (skip_name("else")) conditional->no = expression();
      --soft_;
      result = std::move(conditional);
    }
    return result;
  }

  ExprPtr or_expression() {
    ExprPtr left = and_expression();
    Chain chain(*this);
    while (current().is_name("or")) {
      chain.step();
      const int line = next().line;
      auto logical = node<Logical>(line);
      logical->is_and = false;
      logical->left = std::move(left);
      logical->right = and_expression();
      left = std::move(logical);
    }
    return left;
  }

  ExprPtr and_expression() {
    ExprPtr left = not_expression();
    Chain chain(*this);
    while (current().is_name("and")) {
      chain.step();
      const int line = next().line;
      auto logical = node<Logical>(line);
      logical->left = std::move(left);
      logical->right = not_expression();
      left = std::move(logical);
    }
    return left;
  }

  ExprPtr not_expression() {
    if (current().is_name("not")) {
      Nest nest(*this);
      const int line = next().line;
      auto negation = node<Unary>(line);
      negation->op = '!';
      negation->operand = not_expression();
      return negation;
    }
    return comparison();
  }

  ExprPtr comparison() {
    const int line = current().line;
    ExprPtr first = sum();
    std::vector<std::pair<Op, ExprPtr>> rest;
    static const std::pair<std::string_view, Op> kOps[] = {{"==", Op::eq}, {"!=", Op::ne},
                                                           {"<", Op::lt},  {"<=", Op::le},
                                                           {">", Op::gt},  {">=", Op::ge}};
    Chain chain(*this);
    while (true) {
      chain.step();
      std::optional<Op> op;
      for (const auto& [text, value] : kOps) {
        if (current().is_op(text)) op = value;
      }
      if (op) {
        next();
      } else if (current().is_name("in")) {
        next();
        op = Op::in;
      } else if (current().is_name("not") && peek().is_name("in")) {
        next();
        next();
        op = Op::not_in;
      } else {
        break;
      }
      rest.emplace_back(*op, sum());
    }
    if (rest.empty()) return first;
    auto compare = node<Compare>(line);
    compare->first = std::move(first);
    compare->rest = std::move(rest);
    return compare;
  }

  ExprPtr binary(Op op, ExprPtr left, ExprPtr right, int line) {
    auto made = node<Binary>(line);
    made->op = op;
    made->left = std::move(left);
    made->right = std::move(right);
    return made;
  }

  ExprPtr sum() {
    ExprPtr left = concat();
    Chain chain(*this);
    while (current().is_op("+") || current().is_op("-")) {
      chain.step();
      const Token& token = next();
      const Op op = token.value == "+" ? Op::add : Op::sub;
      left = binary(op, std::move(left), concat(), token.line);
    }
    return left;
  }

  ExprPtr concat() {
    ExprPtr left = product();
    Chain chain(*this);
    while (current().is_op("~")) {
      chain.step();
      const int line = next().line;
      left = binary(Op::concat, std::move(left), product(), line);
    }
    return left;
  }

  ExprPtr product() {
    ExprPtr left = power();
    Chain chain(*this);
    while (true) {
      chain.step();
      const Token& token = current();
      Op op;
      if (token.is_op("*")) {
        op = Op::mul;
      } else if (token.is_op("/")) {
        op = Op::div;
      } else if (token.is_op("//")) {
        op = Op::floordiv;
      } else if (token.is_op("%")) {
        op = Op::mod;
      } else {
        return left;
      }
      const int line = next().line;
      left = binary(op, std::move(left), power(), line);
    }
  }

  ExprPtr power() {
    ExprPtr left = unary(true);
    Chain chain(*this);
    while (current().is_op("**")) {
      chain.step();
      const int line = next().line;
      left = binary(Op::pow, std::move(left), unary(true), line);
    }
    return left;
  }

  ExprPtr unary(bool with_filter) {
    Nest nest(*this);
    const Token& token = current();
    ExprPtr result;
    if (token.is_op("-") || token.is_op("+")) {
      next();
      auto sign = node<Unary>(token.line);
      sign->op = token.value[0];
      sign->operand = unary(false);
      result = std::move(sign);
    } else {
      result = primary();
    }
    result = postfix(std::move(result));
    if (with_filter) result = filters(std::move(result));
    return result;
  }

  ExprPtr primary() {
    const Token& token = current();
    switch (token.type) {
      case Type::name: {
        next();
        if (token.value == "true" || token.value == "True") return literal(true, token.line);
        if (token.value == "false" || token.value == "False") return literal(false, token.line);
        if (token.value == "none" || token.value == "None") return literal(Value(), token.line);
        auto name = node<Name>(token.line);
        name->name = token.value;
        name->symbol = symbol(token.value);
        // Loops make their `loop` object only when a template reads it.
        if (token.value == "loop") tree_->loop_symbol = name->symbol;
        note_read(token.value);
        return name;
      }
      case Type::string: {
        std::string text = next().value;
        while (current().type == Type::string) text += next().value;
        return literal(Value(std::move(text)), token.line);
      }
      case Type::integer: next(); return literal(token.integer, token.line);
      case Type::floating: next(); return literal(token.floating, token.line);
      case Type::op:
        if (token.value == "(") {
          next();
          if (skip_op(")")) {
            auto empty = node<ListExpr>(token.line);
            empty->tuple = true;
            return empty;
          }
          ExprPtr inner = tuple_expression();
          expect_op(")");
          return inner;
        }
        if (token.value == "[") return list_literal();
        if (token.value == "{") return dict_literal();
        break;
      default: break;
    }
    fail_unexpected(token);
  }

  ExprPtr literal(Value value, int line) {
    auto made = node<Literal>(line);
    made->value = std::move(value);
    return made;
  }

  ExprPtr list_literal() {
    Nest nest(*this);
    auto list = node<ListExpr>(next().line);
    while (!skip_op("]")) {
      if (!list->items.empty()) {
        expect_op(",");
        if (skip_op("]")) break;
      }
      list->items.push_back(expression());
    }
    return list;
  }

  ExprPtr dict_literal() {
    Nest nest(*this);
    auto dict = node<DictExpr>(next().line);
    while (!skip_op("}")) {
      if (!dict->entries.empty()) {
        expect_op(",");
        if (skip_op("}")) break;
      }
      ExprPtr key = expression();
      expect_op(":");
      dict->entries.emplace_back(std::move(key), expression());
    }
    return dict;
  }

  ExprPtr postfix(ExprPtr subject) {
    Chain chain(*this);
    while (true) {
      const Token& token = current();
      if (token.is_op(".")) {
        next();
        const Token& name = current();
        if (name.type == Type::name) {
          next();
          auto attribute = node<Attribute>(token.line);
          attribute->owner = std::move(subject);
          attribute->name = name.value;
          attribute->map_method = has_method(Value(Map()), name.value);
          subject = std::move(attribute);
        } else if (name.type == Type::integer) {
          next();
          auto item = node<Item>(token.line);
          item->owner = std::move(subject);
          item->key = literal(name.integer, token.line);
          subject = std::move(item);
        } else {
          fail(name.line, "expected name or number");
        }
      } else if (token.is_op("[")) {
        next();
        subject = subscript(std::move(subject), token.line);
      } else if (token.is_op("(")) {
        subject = call(std::move(subject));
      } else {
        return subject;
      }
      chain.step();
    }
  }

  ExprPtr subscript(ExprPtr owner, int line) {
    std::vector<ExprPtr> parts;
    bool is_slice = false;
    ExprPtr slice_parts[3];
    auto slice_part = [&]() -> ExprPtr {
      if (current().is_op(":") || current().is_op("]") || current().is_op(",")) return nullptr;
      return expression();
    };
    ExprPtr first = slice_part();
    if (current().is_op(":")) {
      is_slice = true;
      next();
      slice_parts[0] = std::move(first);
      slice_parts[1] = slice_part();
      if (skip_op(":")) slice_parts[2] = slice_part();
    } else {
      if (first == nullptr) {
        // "x[]" looks up the empty tuple.
        expect_op("]");
        auto item = node<Item>(line);
        item->owner = std::move(owner);
        auto empty = node<ListExpr>(line);
        empty->tuple = true;
        item->key = std::move(empty);
        return item;
      }
      parts.push_back(std::move(first));
      while (skip_op(",")) {
        if (current().is_op("]")) break;
        parts.push_back(expression());
      }
      if (parts.size() == 1 && tokens_[pos_ - 1].is_op(",")) parts.push_back(nullptr);
    }
    expect_op("]");
    if (is_slice) {
      auto slice = node<Slice>(line);
      slice->owner = std::move(owner);
      slice->start = std::move(slice_parts[0]);
      slice->stop = std::move(slice_parts[1]);
      slice->step = std::move(slice_parts[2]);
      return slice;
    }
    auto item = node<Item>(line);
    item->owner = std::move(owner);
    if (parts.size() == 1) {
      item->key = std::move(parts.front());
    } else {
      auto tuple = node<ListExpr>(line);
      tuple->tuple = true;
      for (auto& part : parts) {
        if (part != nullptr) tuple->items.push_back(std::move(part));
      }
      item->key = std::move(tuple);
    }
    return item;
  }

  CallArgs call_args() {
    Nest nest(*this);
    CallArgs args;
    expect_op("(");
    bool first = true;
    while (!skip_op(")")) {
      if (!first) {
        expect_op(",");
        if (skip_op(")")) break;
      }
      first = false;
      const int line = current().line;
      if (skip_op("*")) {
        if (args.star != nullptr || args.double_star != nullptr) {
          fail(line, "invalid syntax for function call expression");
        }
        args.star = expression();
      } else if (skip_op("**")) {
        if (args.double_star != nullptr) fail(line, "invalid syntax for function call expression");
        args.double_star = expression();
      } else if (current().type == Type::name && peek().is_op("=")) {
        if (args.double_star != nullptr) fail(line, "invalid syntax for function call expression");
        std::string name = next().value;
        next();
        for (const auto& [known, value] : args.keywords) {
          if (known == name) refused_.emplace_back(line, "keyword argument repeated: " + name);
        }
        args.keywords.emplace_back(std::move(name), expression());
      } else {
        if (!args.keywords.empty() || args.star != nullptr || args.double_star != nullptr) {
          fail(current().line, "invalid syntax for function call expression");
        }
        args.positional.push_back(expression());
      }
    }
    return args;
  }

  ExprPtr call(ExprPtr callee) {
    auto made = node<Call>(current().line);
    made->callee = std::move(callee);
    made->args = call_args();
    return made;
  }

  // "| name(args)" and "is name args", as many as follow.
  ExprPtr filters(ExprPtr subject, bool with_tests = true) {
    Chain chain(*this);
    while (true) {
      const Token& token = current();
      if (token.is_op("|")) {
        next();
        subject = filter(std::move(subject), token.line);
      } else if (with_tests && token.is_name("is")) {
        next();
        subject = test(std::move(subject), token.line);
      } else if (with_tests && token.is_op("(")) {
        subject = call(std::move(subject));
      } else {
        return subject;
      }
      chain.step();
    }
  }

  // An unknown filter or test: an error of the template unless it stands in a branch, where it
  // fails only when it runs.
  void unknown(int line, std::string message) {
    if (soft_ == 0) unknown_.emplace_back(line, std::move(message));
  }

  std::string dotted_name() {
    std::string name = expect_name();
    while (current().is_op(".") && peek().type == Type::name) {
      next();
      name += "." + next().value;
    }
    return name;
  }

  ExprPtr filter(ExprPtr subject, int line) {
    auto made = node<FilterCall>(line);
    made->subject = std::move(subject);
    made->name = dotted_name();
    auto host = registry_.filters.find(made->name);
    if (host != registry_.filters.end()) {
      made->host = &host->second;
    } else {
      made->builtin = find_filter(made->name);
      if (made->builtin == nullptr) unknown(line, "No filter named '" + made->name + "'.");
    }
    if (current().is_op("(")) made->args = call_args();
    return made;
  }

  ExprPtr test(ExprPtr subject, int line) {
    auto made = node<TestCall>(line);
    made->subject = std::move(subject);
    made->negated = skip_name("not");
    made->name = dotted_name();
    made->test = find_test(made->name);
    if (made->test == nullptr) unknown(line, "No test named '" + made->name + "'.");
    const Token& token = current();
    if (token.is_op("(")) {
      made->args = call_args();
    } else if ((token.type == Type::name || token.type == Type::string ||
                token.type == Type::integer || token.type == Type::floating || token.is_op("[") ||
                token.is_op("{")) &&
               !(token.is_name("else") || token.is_name("or") || token.is_name("and"))) {
      if (token.is_name("is")) fail(token.line, "You cannot chain multiple tests with is");
      Nest nest(*this);
      made->args.positional.push_back(postfix(primary()));
    }
    return made;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  const Registry& registry_;
  const Limits& limits_;
  std::shared_ptr<Template> tree_;
  std::unordered_map<std::string, int> symbols_;
  std::vector<std::string> open_blocks_;
  std::vector<BodyNames> bodies_;
  int depth_ = 0;
  int loops_ = 0;
  int budget_ = 0;
  int soft_ = 0;
  // A block name used again, which Jinja finds before it compiles anything.
  std::vector<std::pair<int, std::string>> twice_;
  // Unknown filters and tests, and the other faults that Jinja finds when it compiles a template.
  std::vector<std::pair<int, std::string>> unknown_;
  // What the expression language refuses: a keyword argument given twice, say.
  std::vector<std::pair<int, std::string>> refused_;
};

}  // namespace

std::shared_ptr<Template> parse(std::string_view source, const Registry& registry,
                                const Limits& limits) {
  return Parser(tokenize(source), registry, limits).run();
}

}  // namespace jinja
