// Rendering speed of the template engine, compiled once and compiled every time.
// bench/jinja_compare.py runs this next to the reference engine and prints the ratios.

#include <string>

#include <benchmark/benchmark.h>

#include "jinja/jinja.h"

namespace {

using base::List;
using base::Map;

Map context() {
  List records;
  for (int i = 0; i < 20; ++i) {
    records.push_back(Map{{"name", "record " + std::to_string(i)}, {"active", i % 3 != 0}});
  }
  List items;
  for (int i = 0; i < 1000; ++i) items.push_back(Map{{"id", i}, {"name", "item"}});
  return Map{{"name", "World"},
             {"user", Map{{"admin", true}}},
             {"records", std::move(records)},
             {"items", std::move(items)}};
}

// The same names and templates as in jinja_compare.py.
constexpr std::pair<const char*, const char*> kTemplates[] = {
    {"variable", "Hello {{ name }}!"},
    {"condition", "{% if user.admin %}yes{% else %}no{% endif %}"},
    {"selectattr_map_join", "{{ records|selectattr('active')|map(attribute='name')|join(', ') }}"},
    {"loop_1000", "{% for i in items %}{{ i.id }}:{{ i.name }};{% endfor %}"},
    // Texts without markup, which are never compiled; the second has its line breaks read.
    {"plain", "A text without markup, on one line as most texts of a playbook are."},
    {"plain_crlf", "A text without markup,\r\nover lines that end in CRLF.\r\n"},
};

void render(benchmark::State& state, const char* source) {
  const jinja::Environment environment;
  const Map values = context();
  const auto compiled = environment.compile(source);
  for (auto _ : state) benchmark::DoNotOptimize(environment.render(*compiled, values));
}

void compile_and_render(benchmark::State& state, const char* source) {
  const jinja::Environment environment(jinja::Limits{.cache_size = 0});
  const Map values = context();
  for (auto _ : state)
    benchmark::DoNotOptimize(environment.render(*environment.compile(source), values));
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, source] : kTemplates) {
    benchmark::RegisterBenchmark((std::string("render/") + name).c_str(), render, source);
    benchmark::RegisterBenchmark((std::string("compile_render/") + name).c_str(),
                                 compile_and_render, source);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
