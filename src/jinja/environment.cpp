#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>

#include "base/json.h"
#include "base/literal.h"
#include "jinja/tree.h"

namespace jinja {

// Compiled templates by source, the least recently used dropped first.
class TemplateCache {
 public:
  explicit TemplateCache(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const Template> find(std::string_view source) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(source);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  void add(std::string_view source, std::shared_ptr<const Template> compiled) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    if (index_.contains(source)) return;
    order_.emplace_front(std::string(source), std::move(compiled));
    index_.emplace(order_.front().first, order_.begin());
    while (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Template>>;
  std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

namespace {

Value range(Render& render, Args& args) {
  Params params("range", args, {"start", "stop", "step"}, 1);
  std::int64_t start = 0;
  std::int64_t stop = int_argument(params.get(0), "range() argument");
  std::int64_t step = 1;
  if (params.has(1)) {
    start = stop;
    stop = int_argument(params.get(1), "range() argument");
  }
  if (params.has(2)) step = int_argument(params.get(2), "range() argument");
  if (step == 0) throw error("ValueError", "range() arg 3 must not be zero");
  const Wide span = step > 0 ? static_cast<Wide>(stop) - start : static_cast<Wide>(start) - stop;
  const Wide count = span <= 0 ? 0
                               : (span + (step > 0 ? step : -static_cast<Wide>(step)) - 1) /
                                     (step > 0 ? step : -static_cast<Wide>(step));
  if (count > render.limits.max_range) {
    throw error("OverflowError",
                "Range too big. The sandbox blocks ranges larger than MAX_RANGE ({}).",
                render.limits.max_range);
  }
  List numbers;
  numbers.reserve(static_cast<std::size_t>(count));
  for (Wide i = 0; i < count; ++i)
    numbers.emplace_back(static_cast<std::int64_t>(start + i * step));
  return numbers;
}

Value dict(Render& /*render*/, Args& args) {
  Map entries;
  if (args.positional.size() > 1) throw error("TypeError", "dict expected at most 1 argument");
  if (!args.positional.empty()) {
    const Value& source = args.positional.front();
    if (source.is_map()) {
      entries = source.as_map();
    } else {
      for (const auto& pair : iterate(source)) {
        const List items = iterate(pair);
        if (items.size() != 2) {
          throw error("ValueError",
                      "dictionary update sequence element has length {}; 2 is required",
                      items.size());
        }
        entries.set(key_of(items[0]), items[1]);
      }
    }
  }
  for (auto& [name, value] : args.keywords) entries.set(name, value);
  return entries;
}

Value make_namespace(Render& render, Args& args) {
  Value entries = dict(render, args);
  return Value(std::make_shared<Namespace>(entries.as_map()));
}

Value make_cycler(Render& /*render*/, Args& args) {
  Params params("cycler", args, {});
  if (params.rest.empty()) throw error("RuntimeError", "at least one item has to be provided");
  return Value(std::make_shared<Cycler>(std::move(params.rest)));
}

Value make_joiner(Render& /*render*/, Args& args) {
  Params params("joiner", args, {"sep"});
  if (!params.rest.empty()) {
    throw error("TypeError", "joiner() takes at most 1 argument ({} given)",
                args.positional.size());
  }
  return Value(std::make_shared<Joiner>(params.get_or(0, ", ")));
}

// `lipsum(n, html, min, max)`: n paragraphs of filler text, each of min to max - 1 words in
// sentences, for mock-ups.
Value lipsum(Render& render, Args& args) {
  static constexpr std::string_view kWords[] = {
      "amet",     "arcu",      "augue",  "blandit", "commodo", "cras",   "dapibus",
      "dictum",   "donec",     "dolor",  "egestas", "elit",    "enim",   "erat",
      "etiam",    "felis",     "fusce",  "gravida", "iaculis", "ipsum",  "justo",
      "lacus",    "lectus",    "libero", "ligula",  "lorem",   "magna",  "mauris",
      "metus",    "mollis",    "morbi",  "nec",     "neque",   "nibh",   "nisi",
      "nulla",    "nunc",      "odio",   "orci",    "ornare",  "pede",   "pellentesque",
      "porta",    "porttitor", "quam",   "quis",    "rhoncus", "risus",  "rutrum",
      "sapien",   "semper",    "sit",    "sodales", "tellus",  "tempor", "tortor",
      "turpis",   "ultrices",  "urna",   "varius",  "velit",   "vitae",  "viverra",
      "vulputate"};
  Params params("lipsum", args, {"n", "html", "min", "max"});
  const std::int64_t paragraphs = params.has(0) ? int_argument(params.get(0), "n") : 5;
  const bool html = params.has(1) ? truthy(params.get(1)) : true;
  const std::int64_t fewest = params.has(2) ? int_argument(params.get(2), "min") : 20;
  const std::int64_t most = params.has(3) ? int_argument(params.get(3), "max") : 100;
  if (paragraphs > 0 && fewest >= most) {
    throw error("ValueError", "empty range for randrange() ({}, {})", fewest, most);
  }
  render.charge(static_cast<std::size_t>(std::max<std::int64_t>(paragraphs, 0)) *
                static_cast<std::size_t>(std::max<std::int64_t>(most, 0)) * 16);
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> length(fewest, most - 1);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> sentence(4, 12);
  std::string out;
  for (std::int64_t p = 0; p < paragraphs; ++p) {
    std::string text;
    const std::int64_t words = length(generator);
    int until_stop = sentence(generator);
    std::size_t last = std::size(kWords);
    for (std::int64_t w = 0; w < words; ++w) {
      std::size_t word = pick(generator);
      if (word == last) word = (word + 1) % std::size(kWords);
      last = word;
      std::string piece(kWords[word]);
      if (text.empty() || text.back() == '.') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      if (!text.empty()) text += ' ';
      text += piece;
      if (--until_stop == 0 && w + 1 < words) {
        text += '.';
        until_stop = sentence(generator);
      } else if (until_stop == 2 && w + 1 < words) {
        text += ',';
      }
    }
    text += '.';
    if (html) {
      out += (p > 0 ? "\n<p>" : "<p>") + text + "</p>";
    } else {
      out += (p > 0 ? "\n\n" : "") + text;
    }
  }
  if (html) return make_markup(std::move(out));
  return out;
}

Value to_dict_function(Render& /*render*/, Args& args) {
  Params params("toDict", args, {"value"}, 1);
  return to_dict(params.get(0));
}

Value native(std::string name, NativeFunction::Body body) {
  return Value(std::make_shared<NativeFunction>(std::move(name), std::move(body)));
}

}  // namespace

bool is_template(std::string_view source) {
  for (std::size_t at = source.find('{'); at != std::string_view::npos && at + 1 < source.size();
       at = source.find('{', at + 1)) {
    const char next = source[at + 1];
    if (next == '{' || next == '%' || next == '#') return true;
  }
  return false;
}

std::optional<std::string> normalise_line_breaks(std::string_view source) {
  std::size_t at = source.find('\r');
  if (at == std::string_view::npos) {
    if (!source.ends_with('\n')) return std::nullopt;
    return std::string(source.substr(0, source.size() - 1));
  }
  // The stretches between carriage returns are copied whole, into room for the whole text.
  std::string text(source.size(), '\0');
  char* out = text.data();
  std::size_t from = 0;
  for (; at != std::string_view::npos; at = source.find('\r', from)) {
    out = std::copy(source.begin() + static_cast<std::ptrdiff_t>(from),
                    source.begin() + static_cast<std::ptrdiff_t>(at), out);
    *out++ = '\n';
    from = at + 1;
    if (from < source.size() && source[from] == '\n') ++from;
  }
  out = std::copy(source.begin() + static_cast<std::ptrdiff_t>(from), source.end(), out);
  if (out != text.data() && out[-1] == '\n') --out;
  text.resize(static_cast<std::size_t>(out - text.data()));
  return text;
}

std::string read_text(std::string_view source) {
  std::optional<std::string> normalised = normalise_line_breaks(source);
  return normalised ? std::move(*normalised) : std::string(source);
}

Value to_dict(const Value& value) {
  if (!value.is_text()) return value;
  if (auto parsed = base::try_parse_json(value.as_text())) return *parsed;
  try {
    return base::parse_literal(value.as_text());
  } catch (const base::Error& failure) {
    throw error("ValueError", "toDict cannot read {}: {}", value.repr(), failure.message());
  }
}

std::optional<Value> find_builtin_global(std::string_view name) {
  if (name == "range") return native("range", range);
  if (name == "dict") return native("dict", dict);
  if (name == "namespace") return native("namespace", make_namespace);
  if (name == "cycler") return native("cycler", make_cycler);
  if (name == "joiner") return native("joiner", make_joiner);
  if (name == "toDict") return native("toDict", to_dict_function);
  if (name == "lipsum") return native("lipsum", lipsum);
  if (name == "arrow") return arrow_module();
  return std::nullopt;
}

Environment::Environment(Limits limits) : limits_(limits), registry_(std::make_unique<Registry>()) {
  for (const char* name :
       {"range", "dict", "namespace", "cycler", "joiner", "lipsum", "toDict", "arrow"}) {
    registry_->globals.emplace(name, *find_builtin_global(name));
  }
  cache_ = std::make_unique<TemplateCache>(limits_.cache_size);
}

Environment::~Environment() = default;

void Environment::add_global(std::string name, Value value) {
  registry_->globals[std::move(name)] = std::move(value);
}

void Environment::add_function(std::string name, Function function) {
  Value callable = native(name, [function = std::move(function)](Render& /*render*/, Args& args) {
    return function(args);
  });
  registry_->globals[std::move(name)] = std::move(callable);
}

void Environment::add_filter(std::string name, Filter filter, bool as_function) {
  if (as_function) {
    add_function(name, [filter](const Args& args) {
      if (args.positional.empty()) throw error("TypeError", "missing the value to filter");
      Args rest = args;
      const Value subject = rest.positional.front();
      rest.positional.erase(rest.positional.begin());
      return filter(subject, rest);
    });
  }
  registry_->filters[std::move(name)] = std::move(filter);
}

std::shared_ptr<const Template> Environment::compile(std::string_view source) const {
  if (auto cached = cache_->find(source)) return cached;
  std::shared_ptr<Template> compiled;
  if (is_template(source)) {
    compiled = parse(source, *registry_, limits_);
  } else {
    compiled = std::make_shared<Template>();
    compiled->is_text = true;
    compiled->text = read_text(source);
  }
  cache_->add(source, compiled);
  return compiled;
}

std::string Environment::render(const Template& compiled, const Map& context,
                                const RenderOptions& options) const {
  if (compiled.is_text) return compiled.text;
  std::string output;
  output.reserve(compiled.size_hint.load(std::memory_order_relaxed));
  const base::MemoryBudget budget(limits_.max_memory);
  Render render{.program = compiled,
                .registry = *registry_,
                .limits = limits_,
                .context = context,
                .deadline = options.deadline};
  render.out = &output;
  render.alive = std::make_shared<Render*>(&render);
  render.stack_base = static_cast<const char*>(__builtin_frame_address(0));
  render.budget = &budget;
  options.deadline.check();
  try {
    run_body(render, compiled.body);
  } catch (const base::BudgetExceeded&) {
    render.memory_exceeded();
  } catch (const std::bad_alloc&) {
    throw error("MemoryError", "the template needs more memory than there is");
  } catch (const std::length_error&) {
    throw error("MemoryError", "the template makes a value too large to hold");
  }
  compiled.size_hint.store(std::min(output.size(), limits_.max_output), std::memory_order_relaxed);
  return output;
}

std::string Environment::render(std::string_view source, const Map& context,
                                const RenderOptions& options) const {
  if (!is_template(source)) return read_text(source);
  return render(*compile(source), context, options);
}

}  // namespace jinja
